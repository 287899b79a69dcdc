// The review's state: display lines built afresh from the hunks, the cursor
// rules, choosing files and entries, the side-by-side switch, and new data.
#include <fmt/format.h>

#include <algorithm>

#include "cli/tui/review/review_view.hpp"

namespace tovrin::tui::review {
namespace {

bool rv_is_header(const DiffRow& l) { return l.kind == DiffRow::Kind::Header; }

std::size_t rv_first_body_line(const std::vector<DiffRow>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!rv_is_header(lines[i])) return i;
  return 0;
}

bool rv_changed(const DiffRow& l) {
  switch (l.kind) {
    case DiffRow::Kind::Header: return false;
    case DiffRow::Kind::Unified: return l.line->origin != ' ';
    case DiffRow::Kind::SideBySide:
      return (l.left && l.left->origin == '-') || (l.right && l.right->origin == '+');
  }
  return false;
}

// The identity a line keeps across the layouts.
std::optional<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> rv_identity(const DiffLine* l) {
  if (!l) return std::nullopt;
  return std::pair{l->old_number, l->new_number};
}

const DiffLine* rv_anchor_line(const DiffRow& l) {
  if (l.kind == DiffRow::Kind::Unified) return l.line;
  if (l.kind == DiffRow::Kind::SideBySide) return l.right ? l.right : l.left;
  return nullptr;
}

const ReviewScope* rv_entry(const ReviewState& v) {
  return v.scope < v.data.entries.size() ? &v.data.entries[v.scope] : nullptr;
}

void rv_first_line_of_file(ReviewState& v) {
  v.cursor = rv_first_body_line(review_shown_lines(v));
  v.top = 0;
}

}  // namespace

ReviewState review_view_new(ReviewData data, std::string heading) {
  ReviewState v;
  v.data = std::move(data);
  v.title = std::move(heading);
  if (const ReviewFile* f = review_shown_file(v)) v.cursor = rv_first_body_line(review_lines(f->hunks, false));
  return v;
}

std::vector<DiffRow> review_lines(const std::vector<DiffHunk>& hunks, bool side_by_side) {
  std::vector<DiffRow> out;
  for (const DiffHunk& h : hunks) {
    bool header = !out.empty();
    if (!header && !h.lines.empty()) {
      const DiffLine& first = h.lines.front();
      const std::uint64_t n = first.old_number ? *first.old_number : first.new_number.value_or(0);
      header = n >= 2;
    }
    if (header) out.push_back(DiffRow{DiffRow::Kind::Header, &h.header});
    if (!side_by_side) {
      for (const DiffLine& l : h.lines) out.push_back(DiffRow{DiffRow::Kind::Unified, nullptr, &l});
      continue;
    }
    std::size_t i = 0;
    while (i < h.lines.size()) {
      if (h.lines[i].origin == ' ') {
        out.push_back(DiffRow{DiffRow::Kind::SideBySide, nullptr, nullptr, &h.lines[i], &h.lines[i]});
        ++i;
        continue;
      }
      std::size_t removed_end = i;
      while (removed_end < h.lines.size() && h.lines[removed_end].origin == '-') ++removed_end;
      std::size_t added_end = removed_end;
      while (added_end < h.lines.size() && h.lines[added_end].origin == '+') ++added_end;
      const std::size_t removed = removed_end - i, added = added_end - removed_end;
      for (std::size_t k = 0; k < std::max(removed, added); ++k)
        out.push_back(DiffRow{DiffRow::Kind::SideBySide, nullptr, nullptr,
                                 k < removed ? &h.lines[i + k] : nullptr,
                                 k < added ? &h.lines[removed_end + k] : nullptr});
      i = added_end == i ? i + 1 : added_end;  // a line of another origin is passed over
    }
  }
  return out;
}

bool review_effective_side_by_side(const ReviewState& view) { return view.side_by_side && view.pane_width >= 96; }

const ReviewFile* review_shown_file(const ReviewState& view) {
  const ReviewScope* e = rv_entry(view);
  return e && view.file < e->files.size() ? &e->files[view.file] : nullptr;
}

std::vector<DiffRow> review_shown_lines(const ReviewState& view) {
  const ReviewFile* f = review_shown_file(view);
  return f ? review_lines(f->hunks, review_effective_side_by_side(view)) : std::vector<DiffRow>{};
}

bool review_line_starts_change(const std::vector<DiffRow>& lines, std::size_t index) {
  if (index >= lines.size() || !rv_changed(lines[index])) return false;
  return index == 0 || !rv_changed(lines[index - 1]);
}

std::vector<std::size_t> review_change_starts(const ReviewState& view) {
  const auto lines = review_shown_lines(view);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (review_line_starts_change(lines, i)) out.push_back(i);
  return out;
}

void review_move_line(ReviewState& view, std::int64_t target) {
  const auto lines = review_shown_lines(view);
  if (lines.empty()) return;
  const std::size_t last = lines.size() - 1;
  const std::size_t t = target < 0 ? 0 : std::min<std::size_t>(std::size_t(target), last);
  auto at_or_before = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from + 1; i-- > 0;)
      if (!rv_is_header(lines[i])) return i;
    return std::nullopt;
  };
  auto at_or_after = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (!rv_is_header(lines[i])) return i;
    return std::nullopt;
  };
  std::optional<std::size_t> chosen;
  if (t < view.cursor) {
    chosen = at_or_before(t);
    if (!chosen) chosen = at_or_after(t);
  } else {
    chosen = at_or_after(t);
    if (!chosen) chosen = at_or_before(t);
  }
  if (chosen) view.cursor = *chosen;
}

void review_choose_file(ReviewState& view, std::size_t index) {
  const ReviewScope* e = rv_entry(view);
  if (!e || e->files.empty()) return;
  view.file = std::min(index, e->files.size() - 1);
  rv_first_line_of_file(view);
}

void review_choose_entry(ReviewState& view, std::size_t index) {
  std::optional<std::string> path;
  if (const ReviewFile* f = review_shown_file(view)) path = f->path;
  view.scope = index;
  view.file = 0;
  if (const ReviewScope* e = rv_entry(view); e && path)
    for (std::size_t i = 0; i < e->files.size(); ++i)
      if (e->files[i].path == *path) view.file = i;
  rv_first_line_of_file(view);
}

void review_next_change(ReviewState& view) {
  for (std::size_t s : review_change_starts(view))
    if (s > view.cursor) {
      view.cursor = s;
      return;
    }
  const ReviewScope* e = rv_entry(view);
  if (e && view.file + 1 < e->files.size()) {
    review_choose_file(view, view.file + 1);
    const auto starts = review_change_starts(view);
    if (!starts.empty()) view.cursor = starts.front();
    return;
  }
  view.notice = "that's the last change";
}

void review_previous_change(ReviewState& view) {
  const auto starts = review_change_starts(view);
  for (std::size_t i = starts.size(); i-- > 0;)
    if (starts[i] < view.cursor) {
      view.cursor = starts[i];
      return;
    }
  if (review_shown_file(view) && view.file > 0) {
    review_choose_file(view, view.file - 1);
    const auto before = review_change_starts(view);
    if (!before.empty()) view.cursor = before.back();
    return;
  }
  view.notice = "that's the first change";
}

void review_toggle_side_by_side(ReviewState& view) {
  const auto old_lines = review_shown_lines(view);
  const DiffLine* anchor = view.cursor < old_lines.size() ? rv_anchor_line(old_lines[view.cursor]) : nullptr;
  const auto anchor_id = rv_identity(anchor);
  view.side_by_side = !view.side_by_side;
  if (view.side_by_side && view.pane_width < 96)
    view.notice = fmt::format("side by side needs a wider window, {} columns or more; it shows when there's one",
                              view.file_list ? 138 : 102);
  if (!review_shown_file(view)) {
    view.cursor = 0;
    view.top = 0;
    return;
  }
  const auto lines = review_shown_lines(view);
  if (anchor_id)
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const DiffRow& l = lines[i];
      const bool same = l.kind == DiffRow::Kind::Unified
                            ? rv_identity(l.line) == anchor_id
                            : l.kind == DiffRow::Kind::SideBySide &&
                                  (rv_identity(l.left) == anchor_id || rv_identity(l.right) == anchor_id);
      if (same) {
        view.cursor = i;
        return;
      }
    }
  view.cursor = !lines.empty() && !rv_is_header(lines[0]) ? 0 : rv_first_body_line(lines);
  view.top = 0;
}

void review_view_replace_data(ReviewState& view, ReviewData data) {
  std::optional<std::string> path;
  if (const ReviewFile* f = review_shown_file(view)) path = f->path;
  view.data = std::move(data);
  view.scope = view.data.entries.empty() ? 0 : std::min(view.scope, view.data.entries.size() - 1);
  view.file = 0;
  if (const ReviewScope* e = rv_entry(view); e && path)
    for (std::size_t i = 0; i < e->files.size(); ++i)
      if (e->files[i].path == *path) view.file = i;
  const auto lines = review_shown_lines(view);
  if (lines.empty()) {
    view.cursor = 0;
    view.top = 0;
    return;
  }
  view.cursor = std::min(view.cursor, lines.size() - 1);
  if (rv_is_header(lines[view.cursor])) {
    view.cursor = rv_first_body_line(lines);
    view.top = 0;
  }
}

std::string review_tab_names(std::size_t index, const ReviewScope& entry) {
  if (index == 0) return "the whole task";
  if (entry.background)
    return entry.turn_number ? fmt::format("after turn {}, background commands", *entry.turn_number)
                             : std::string("background commands");
  return entry.turn_number ? fmt::format("turn {}", *entry.turn_number) : std::string("a turn");
}

std::size_t review_number_width(const std::vector<DiffHunk>& hunks) {
  std::uint64_t largest = 0;
  for (const DiffHunk& h : hunks)
    for (const DiffLine& l : h.lines) largest = std::max({largest, l.old_number.value_or(0), l.new_number.value_or(0)});
  std::size_t digits = 1;
  while (largest >= 10) largest /= 10, ++digits;
  return digits;
}

}  // namespace tovrin::tui::review
