// The front matter of a Markdown file: the "key: value" lines between a first
// "---" line and the next one, and the body after them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::tools {

/// The front-matter lines (none when the first line isn't "---"); without a
/// closing "---" they run to the end.
std::vector<std::string_view> front_matter_lines(std::string_view text);
/// The body after the closing "---" line; the whole text when there is no closed
/// front matter. A view into `text`.
std::string_view front_matter_split(std::string_view text);
/// Whether the text opens a front matter and closes it with a second "---" line.
bool front_matter_closed(std::string_view text);
/// The plain reader: the first line "key:" with a value that isn't empty once
/// trimmed of white space and of quotes at both ends; no continuation lines.
std::optional<std::string> front_matter_plain_value(const std::vector<std::string_view>& lines, std::string_view key);

}  // namespace tovrin::tools
