// The first message a new session suggests, from the names of the project
// folder's files: a question about its first source file, else about one in
// src/, else about the project when it has a readme.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::tui::rozadu {

/// The folder's regular files (by the entry's own type, so no links) whose
/// names don't begin with ".", as text, sorted byte-wise; none when it can't
/// be read.
std::vector<std::string> folder_visible_files(const std::filesystem::path& folder);

/// The first of `names` whose extension (after the last ".", any case) is a
/// source file's.
std::optional<std::string> first_source_file(const std::vector<std::string>& names);

/// "how does NAME work?", "how does src/NAME work?", "what does this project
/// do?", or nothing. The names are made safe for the terminal.
std::optional<std::string> first_message_suggestion(const std::filesystem::path& folder);

}  // namespace tovrin::tui::rozadu
