// Kept versions' records.
#include "cli/tui/watch/watch_versions.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/permissions/line_changes.hpp"
#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::watch {

namespace {

constexpr std::size_t kDiffRowsMost = 400;  // the most lines `line_changes` gives

}  // namespace

std::vector<std::string> watch_lines_split(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> text_lines_html(std::string_view text, std::string_view path) {
  if (text.empty()) return {};
  if (const auto language = exporting::highlight_language_of(path)) {
    // The colourer gives the empty line after a last line feed, which is no line of the file.
    std::vector<std::string> lines = exporting::watch_page_highlight(text, *language);
    if (text.ends_with('\n') && !lines.empty()) lines.pop_back();
    return lines;
  }
  std::vector<std::string> lines = exporting::uncoloured_code_lines(text);
  if (text.ends_with('\n') && !lines.empty()) lines.pop_back();
  return lines;
}

nlohmann::json kept_version_record(const KeptVersion& version, const std::optional<KeptVersion>& previous) {
  const std::string text = to_valid_utf8(version.content ? *version.content : std::string());
  const std::string before = previous && previous->content ? to_valid_utf8(*previous->content) : std::string();
  const std::vector<std::string> after_lines = text_lines_html(text, version.path);
  const std::vector<std::string> before_lines = text_lines_html(before, version.path);
  const std::vector<agent::permissions::DiffLine> rows = agent::permissions::line_changes(before, text);
  nlohmann::json diff = nlohmann::json::array();
  std::uint64_t added = 0, removed = 0;
  for (const agent::permissions::DiffLine& row : rows) {
    const std::vector<std::string>& side = row.mark == '-' ? before_lines : after_lines;
    const bool within = row.number && *row.number >= 1 && *row.number <= side.size();
    diff.push_back(nlohmann::json{{"kind", std::string(1, row.mark)},
                                  {"number", row.number ? nlohmann::json(*row.number) : nlohmann::json()},
                                  {"html", within ? side[*row.number - 1] : exporting::code_html_escape(row.text)}});
    if (row.mark == '+') ++added;
    if (row.mark == '-') ++removed;
  }
  const auto language = exporting::highlight_language_of(version.path);
  return nlohmann::json{
      {"n", version.n},
      {"step", version.step},
      {"path", version.path},
      {"lines", version.lines},
      {"bytes", version.content ? version.content->size() : 0},
      {"hash", version.hash},
      {"at", version.at},
      {"lang", language ? nlohmann::json(std::string(highlight::code_language_name(*language))) : nlohmann::json()},
      {"before", previous ? nlohmann::json(previous->n) : nlohmann::json()},
      {"content", after_lines},
      {"diff", std::move(diff)},
      {"added", added},
      {"removed", removed},
      {"truncated", rows.size() >= kDiffRowsMost},
  };
}

}  // namespace tovrin::tui::watch
