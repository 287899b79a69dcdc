#include "cli/agent/tools/front_matter.hpp"

#include "base/text.hpp"

namespace tovrin::tools {
namespace {

// Each line with its end (the index after its line feed, or the text's end).
struct FmLine {
  std::string_view text;
  std::size_t next = 0;
};
std::vector<FmLine> fm_lines(std::string_view text) {
  std::vector<FmLine> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return ends a line only with the line feed after it.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back({line, next});
    start = next;
  }
  return out;
}

// Any white space around the marker counts, a no-break or an ideographic space as much as a blank.
bool fm_marker(std::string_view line) { return trim_white_space(line) == "---"; }

}  // namespace

std::vector<std::string_view> front_matter_lines(std::string_view text) {
  const auto lines = fm_lines(text);
  std::vector<std::string_view> out;
  if (lines.empty() || !fm_marker(lines[0].text)) return out;
  for (std::size_t i = 1; i < lines.size() && !fm_marker(lines[i].text); ++i) out.push_back(lines[i].text);
  return out;
}

std::string_view front_matter_split(std::string_view text) {
  const auto lines = fm_lines(text);
  if (lines.empty() || !fm_marker(lines[0].text)) return text;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (fm_marker(lines[i].text)) return text.substr(lines[i].next);
  return text;
}

bool front_matter_closed(std::string_view text) {
  // A closed front matter is never part of the body, so the body is shorter.
  return front_matter_split(text).size() < text.size();
}

std::optional<std::string> front_matter_plain_value(const std::vector<std::string_view>& lines, std::string_view key) {
  for (std::string_view line : lines) {
    if (!line.starts_with(key)) continue;
    // White space is any of Unicode's, between the key and its colon and around the value.
    const std::string_view rest = trim_white_space_start(line.substr(key.size()));
    if (rest.empty() || rest.front() != ':') continue;
    std::string_view value = trim_white_space(rest.substr(1));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    value = trim_white_space(value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace tovrin::tools
