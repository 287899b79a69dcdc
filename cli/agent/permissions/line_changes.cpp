// Line changes with context: the common ends taken off, a table of the
// longest common run of lines for the middle when it is small enough.
#include "cli/agent/permissions/line_changes.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace tovrin::agent::permissions {
namespace {

constexpr std::uint64_t kLargestDiffTable = 1'000'000;
constexpr std::size_t kDiffContext = 2;
constexpr std::size_t kMostDiffLines = 400;

// Lines end at a line feed, which (with a carriage return before it) isn't part of them.
std::vector<std::string_view> diff_lines_of(std::string_view text) { return text_lines_without_cr(text, false); }

std::string diff_shown_text(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::vector<bool> context_marks(const std::vector<DiffStep>& steps) {
  std::vector<bool> shown(steps.size(), false);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].mark == ' ') continue;
    const std::size_t from = i >= kDiffContext ? i - kDiffContext : 0;
    const std::size_t to = std::min(steps.size() - 1, i + kDiffContext);
    for (std::size_t j = from; j <= to; ++j) shown[j] = true;
  }
  return shown;
}

std::vector<DiffLine> line_changes(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = diff_lines_of(old_text), b = diff_lines_of(new_text);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  const std::size_t m = a.size() - prefix - suffix, n = b.size() - prefix - suffix;

  std::vector<DiffStep> steps;
  steps.reserve(prefix + m + n + suffix);
  for (std::size_t i = 0; i < prefix; ++i) steps.push_back({i, ' ', i});
  const std::uint64_t cells = (static_cast<std::uint64_t>(m) + 1) * (static_cast<std::uint64_t>(n) + 1);
  std::size_t i = 0, j = 0;
  if (m > 0 && n > 0 && cells <= kLargestDiffTable) {
    const std::size_t width = n + 1;
    std::vector<std::uint32_t> table(static_cast<std::size_t>(cells), 0);
    auto at = [&](std::size_t r, std::size_t c) -> std::uint32_t& { return table[r * width + c]; };
    for (std::size_t r = m; r-- > 0;)
      for (std::size_t c = n; c-- > 0;)
        at(r, c) = a[prefix + r] == b[prefix + c] ? at(r + 1, c + 1) + 1 : std::max(at(r + 1, c), at(r, c + 1));
    while (i < m && j < n) {
      if (a[prefix + i] == b[prefix + j]) {
        steps.push_back({prefix + i++, ' ', prefix + j++});
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        steps.push_back({prefix + i++, '-', prefix + j});
      } else {
        steps.push_back({prefix + i, '+', prefix + j++});
      }
    }
  }
  for (; i < m; ++i) steps.push_back({prefix + i, '-', prefix + j});
  for (; j < n; ++j) steps.push_back({prefix + m, '+', prefix + j});
  for (std::size_t k = 0; k < suffix; ++k) steps.push_back({prefix + m + k, ' ', prefix + n + k});

  const std::vector<bool> shown = context_marks(steps);
  std::vector<DiffLine> out;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (!shown[k]) continue;
    if (!out.empty() && k > 0 && !shown[k - 1]) out.push_back(DiffLine{std::nullopt, "\u2026", ' '});
    const DiffStep& s = steps[k];
    if (s.mark == '-') out.push_back(DiffLine{s.old_index + 1, diff_shown_text(a[s.old_index]), '-'});
    else out.push_back(DiffLine{s.new_index + 1, diff_shown_text(b[s.new_index]), s.mark});
    if (out.size() >= kMostDiffLines) break;
  }
  return out;
}

}  // namespace tovrin::agent::permissions
