// Line helpers of the turn: the change mark of a patch line, and a notes file
// described by its line count.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin::agent {

/// A patch line's mark ('+' or '-', its first character) and the rest of the
/// line; nothing for any other line, the empty one included.
std::optional<std::pair<char, std::string>> patch_line_mark(std::string_view line);

/// "{name}, {count} lines" ("line" for one) for the file `name` inside
/// `folder`, read whole as UTF-8 and counted by `tools::text_line_count` (a
/// final line break opens no further line); nothing when it can't be read or
/// isn't UTF-8. Every rules-file line count goes through that one count.
/// Blocking file work.
std::optional<std::string> notes_file_lines(const std::filesystem::path& folder, std::string_view name);

}  // namespace tovrin::agent
