// Kept versions' records.
#include "cli/tui/watch/watch_versions.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::watch {

namespace {

constexpr std::size_t kDiffRowsMost = 400;
constexpr std::uint64_t kDiffCellsMost = 1'000'000;
constexpr std::size_t kDiffContext = 2;


std::string versions_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> watch_lines_split(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<LineDiffRow> line_diff_rows(std::string_view before_text, std::string_view after_text) {
  if (before_text == after_text) return {};
  // An empty text has no lines, so a file's first version is all added.
  const std::vector<std::string> a = before_text.empty() ? std::vector<std::string>() : watch_lines_split(before_text);
  const std::vector<std::string> b = after_text.empty() ? std::vector<std::string>() : watch_lines_split(after_text);
  // Every row of the whole comparison, then only those near a change are shown.
  std::vector<LineDiffRow> all;
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  for (std::size_t i = 0; i < head; ++i) all.push_back({' ', i + 1, b[i]});
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
  if ((std::uint64_t(n) + 1) * (std::uint64_t(m) + 1) <= kDiffCellsMost) {
    // Longest common subsequence of the middle, from the end.
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        all.push_back({' ', head + j + 1, b[head + j]});
        ++i, ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        all.push_back({'-', head + i + 1, a[head + i]});
        ++i;
      } else {
        all.push_back({'+', head + j + 1, b[head + j]});
        ++j;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) all.push_back({'-', head + i + 1, a[head + i]});
    for (std::size_t j = 0; j < m; ++j) all.push_back({'+', head + j + 1, b[head + j]});
  }
  for (std::size_t k = 0; k < tail; ++k) all.push_back({' ', b.size() - tail + k + 1, b[b.size() - tail + k]});

  std::vector<bool> shown(all.size(), false);
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (all[k].kind == ' ') continue;
    const std::size_t from = k >= kDiffContext ? k - kDiffContext : 0;
    const std::size_t to = std::min(all.size() - 1, k + kDiffContext);
    for (std::size_t s = from; s <= to; ++s) shown[s] = true;
  }
  std::vector<LineDiffRow> rows;
  std::optional<std::size_t> last;
  for (std::size_t k = 0; k < all.size() && rows.size() < kDiffRowsMost; ++k) {
    if (!shown[k]) continue;
    if (last && k != *last + 1) {
      rows.push_back({' ', std::nullopt, "\u2026"});
      if (rows.size() >= kDiffRowsMost) {
        rows.push_back(all[k]);
        break;
      }
    }
    rows.push_back(all[k]);
    last = k;
  }
  return rows;
}

std::vector<std::string> text_lines_html(std::string_view text, std::string_view path) {
  if (const auto language = exporting::highlight_language_of(path)) return exporting::watch_page_highlight(text, *language);
  std::vector<std::string> lines = watch_lines_split(text);
  for (std::string& line : lines) line = versions_escape(line);
  return lines;
}

nlohmann::json kept_version_record(const KeptVersion& version, const std::optional<KeptVersion>& previous) {
  const std::string text = to_valid_utf8(version.content ? *version.content : std::string());
  const std::string before = previous && previous->content ? to_valid_utf8(*previous->content) : std::string();
  const std::vector<std::string> after_lines = text_lines_html(text, version.path);
  const std::vector<std::string> before_lines = text_lines_html(before, version.path);
  const std::vector<LineDiffRow> rows = line_diff_rows(before, text);
  nlohmann::json diff = nlohmann::json::array();
  std::uint64_t added = 0, removed = 0;
  for (const LineDiffRow& row : rows) {
    const std::vector<std::string>& side = row.kind == '-' ? before_lines : after_lines;
    const bool within = row.number && *row.number >= 1 && *row.number <= side.size();
    diff.push_back(nlohmann::json{{"kind", std::string(1, row.kind)},
                                  {"number", row.number ? nlohmann::json(*row.number) : nlohmann::json()},
                                  {"html", within ? side[*row.number - 1] : versions_escape(row.text)}});
    if (row.kind == '+') ++added;
    if (row.kind == '-') ++removed;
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
