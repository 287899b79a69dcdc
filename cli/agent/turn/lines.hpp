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

/// The lines of a text: a last line without a line break counts, and a text
/// that ends with one has no empty line after it.
std::size_t text_line_count(std::string_view text);

/// "{name}, {count} lines" for the file `name` inside `folder`, read whole as
/// UTF-8; nothing when it can't be read or isn't UTF-8. Blocking file work.
std::optional<std::string> notes_file_lines(const std::filesystem::path& folder, std::string_view name);

}  // namespace tovrin::agent
