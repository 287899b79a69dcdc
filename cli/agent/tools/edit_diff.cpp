// An edit's effect as lines: the changed lines with context, and the place in a
// file that looks most like a text the model could not find.
#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {
namespace {

// Lines cut at "\n", the "\r" of a "\r\n" going with it: a "\r" that ends the
// text with no "\n" after it is part of its line, so an edit of it differs.
std::vector<std::string_view> diff_lines_of(std::string_view text) {
  auto lines = split_pieces(text);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].ends_with('\r')) lines[i].remove_suffix(1);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::string without_trailing_cr(std::string_view s) {
  while (s.ends_with('\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<EditDiff> edit_diff_lines(std::string_view old_text, std::string_view new_text, bool numbered,
                                        std::size_t base_line) {
  auto a = diff_lines_of(old_text), b = diff_lines_of(new_text);
  std::size_t shorter = std::min(a.size(), b.size());
  std::size_t k = 0;
  while (k < shorter && a[k] == b[k]) ++k;
  std::size_t e = 0;
  while (e < shorter - k && a[a.size() - 1 - e] == b[b.size() - 1 - e]) ++e;
  std::size_t a_end = a.size() - e, b_end = b.size() - e;
  if (k == a_end && k == b_end) return std::nullopt;
  EditDiff d;
  auto num = [&](std::size_t n) { return numbered ? std::optional<std::size_t>(n) : std::nullopt; };
  if (k > 0) d.lines.push_back({num(base_line + k - 1), without_trailing_cr(a[k - 1]), ' '});
  for (std::size_t j = 0; k + j < a_end; ++j) d.lines.push_back({num(base_line + k + j), without_trailing_cr(a[k + j]), '-'});
  for (std::size_t j = 0; k + j < b_end; ++j) d.lines.push_back({num(base_line + k + j), without_trailing_cr(b[k + j]), '+'});
  if (e > 0) d.lines.push_back({num(base_line + b_end), without_trailing_cr(b[b_end]), ' '});
  d.added = b_end - k;
  d.removed = a_end - k;
  return d;
}

std::optional<EditDiff> edit_diff_summary(std::string_view old_found, std::string_view new_put,
                                          std::size_t first_line) {
  auto d = edit_diff_lines(old_found, new_put, true, first_line);
  if (d && d->lines.size() > 12) d->lines.resize(12);
  return d;
}

std::optional<EditDiff> edit_preview_diff(std::string_view text, std::string_view old, std::string_view new_text) {
  if (old.empty()) return std::nullopt;
  std::size_t at = text.find(old);
  if (at == std::string_view::npos || text.find(old, at + 1) != std::string_view::npos) return std::nullopt;
  auto table = line_table(text);
  std::size_t first = line_number_at(text, at) - 1;
  std::size_t old_end = at + old.size();
  std::size_t last = line_number_at(text, old_end - 1) - 1;
  std::size_t start = first > 0 ? table[first - 1].start : 0;
  std::size_t end = last + 1 < table.size() ? table[last + 1].start + table[last + 1].text.size() : text.size();
  std::string_view region = text.substr(start, end - start);
  std::string changed = std::string(text.substr(start, at - start)) + std::string(new_text) +
                        std::string(text.substr(old_end, end - old_end));
  return edit_diff_lines(region, changed, true, line_number_at(text, start));
}

std::optional<ClosestLines> edit_closest_lines(const std::vector<std::string_view>& file_lines, std::string_view old) {
  std::vector<std::string_view> wanted;
  for (auto l : split_pieces(old))
    if (auto t = trim_white_space(l); !t.empty()) wanted.push_back(t);
  if (wanted.empty()) return std::nullopt;
  std::set<std::string, std::less<>> look_for(wanted.begin(), wanted.end());
  std::size_t n = wanted.size(), m = file_lines.size();
  std::pair<std::size_t, std::size_t> best{0, 0};
  if (m > n) {
    for (std::size_t i = 0; i + n <= m; ++i) best = score_window(file_lines, n, look_for, best, i);
    if (best.first > 0) return ClosestLines{best.second + 1, n};
  } else {
    best = score_window(file_lines, m, look_for, best, 0);
    if (best.first > 0) return ClosestLines{1, std::min(n, m)};
  }
  auto words = split_white_space(wanted.front());
  std::optional<std::size_t> line;
  std::size_t most = 0;
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t found = 0;
    for (auto w : words) found += file_lines[i].find(w) != std::string_view::npos;
    if (found * 2 >= words.size() && found > 0 && (!line || found > most)) {
      line = i;
      most = found;
    }
  }
  if (!line) return std::nullopt;
  return ClosestLines{*line + 1, 1};
}

}  // namespace tovrin::tools
