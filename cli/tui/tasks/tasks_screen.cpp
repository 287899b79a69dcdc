// Drawing the background tasks screen, its keys, and the terminal mode it is shown in.
#include "cli/tui/tasks/tasks_screen.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/term/term_probe.hpp"

namespace tovrin::tui {
namespace {

struct TasksCategory {
  std::string_view heading;
  bool (*holds)(std::uint8_t stage);
};
constexpr TasksCategory kTasksCategories[] = {
    {"NEEDS YOU", [](std::uint8_t s) { return s == 2; }},
    {"WORKING", [](std::uint8_t s) { return s == 0 || s == 1; }},
    {"DONE", [](std::uint8_t s) { return s == 3; }},
    {"WENT WRONG", [](std::uint8_t s) { return s == 4; }},
};

// The list's rows in order: a heading (no task), or a task's title or status.
struct ListRow {
  std::size_t category = 0;
  const TaskRow* task = nullptr;
  bool status = false;
};

std::vector<ListRow> list_rows(const TasksScreenState& state) {
  std::vector<ListRow> out;
  for (std::size_t c = 0; c < std::size(kTasksCategories); ++c) {
    out.push_back({c, nullptr, false});
    for (const TaskRow& row : state.rows)
      if (kTasksCategories[c].holds(row.stage)) {
        out.push_back({c, &row, false});
        out.push_back({c, &row, true});
      }
  }
  return out;
}

bool category_empty(const TasksScreenState& state, std::size_t c) {
  return std::none_of(state.rows.begin(), state.rows.end(),
                      [&](const TaskRow& r) { return kTasksCategories[c].holds(r.stage); });
}

std::uint16_t width_of(std::string_view text) { return std::uint16_t(std::min<std::size_t>(text_display_width(text), 0xffff)); }

// A kind's style, on the band's input background when the row is the chosen one.
Style on_row(const Theme& theme, ColourKind kind, bool band) {
  Style style = theme_colour(theme, kind);
  if (band) style.bg = selection_colour(theme);
  return style;
}

const TaskRow* chosen(const TasksScreenState& state) {
  if (!state.selected) return nullptr;
  for (const TaskRow& r : state.rows)
    if (r.id == *state.selected) return &r;
  return nullptr;
}

void draw_title(const TasksScreenState& state, const TaskRow& row, Buffer& buf, std::uint16_t y, std::uint16_t m,
                std::uint16_t w, const Theme& theme, bool is_chosen) {
  std::vector<std::pair<std::string, ColourKind>> parts;
  if (state.every_project) {
    parts.emplace_back(row.project_label, ColourKind::Muted);
    parts.emplace_back(" \u00b7 ", ColourKind::Muted);
  }
  if (row.place_words && w - 2 * m >= 70) {
    parts.emplace_back(*row.place_words, ColourKind::Muted);
    parts.emplace_back(" \u00b7 ", ColourKind::Muted);
  }
  parts.emplace_back(row.budget, row.budget_names_credits ? ColourKind::Amber : ColourKind::Muted);
  parts.emplace_back(" \u00b7 ", ColourKind::Muted);
  parts.emplace_back(row.elapsed, ColourKind::Muted);
  std::uint16_t p = 0;
  for (const auto& [text, kind] : parts) p = std::uint16_t(p + width_of(text));
  const std::uint16_t right = std::uint16_t(w - m);
  std::uint16_t x = m;
  x = draw_text_clipped(buf, x, y, is_chosen ? "\u203a " : "  ", on_row(theme, ColourKind::TextBold, is_chosen));
  x = draw_text_clipped(buf, x, y, row.face, on_row(theme, ColourKind::TextBold, is_chosen));
  x = draw_text_clipped(buf, x, y, " ", on_row(theme, ColourKind::Text, is_chosen));
  const std::uint16_t name_end = right > p + 2 ? std::uint16_t(right - p - 2) : x;
  if (name_end > x)
    (void)draw_text_truncated(buf, x, y, row.name, on_row(theme, ColourKind::TextBold, is_chosen), name_end);
  x = right > p ? std::uint16_t(right - p) : 0;
  for (const auto& [text, kind] : parts) x = draw_text_clipped(buf, x, y, text, on_row(theme, kind, is_chosen));
}

}  // namespace

void background_tasks_screen_draw(const TasksScreenState& state, Buffer& buf, const Theme& theme) {
  paint_screen(buf, theme);
  const std::uint16_t w = buf.area().width, h = buf.area().height;
  if (w < 40 || h < 12) {
    (void)draw_text_clipped(buf, 0, 0, "the tasks need a larger window", theme_colour(theme, ColourKind::Muted));
    return;
  }
  const std::uint16_t m = screen_margin(w);
  const std::uint16_t right = std::uint16_t(w - m);
  std::uint16_t x = draw_text_clipped(buf, std::uint16_t(m - 1), 0, "t\u25cevrin", theme_colour(theme, ColourKind::TextBold));
  x = draw_text_clipped(buf, x, 0, " \u00b7 tasks \u00b7 ", theme_colour(theme, ColourKind::Muted));
  const std::uint16_t c = width_of(state.counts);
  const std::uint16_t label_end = right > c + 2 ? std::uint16_t(right - c - 2) : x;
  if (label_end > x)
    (void)draw_text_truncated(buf, x, 0, state.every_project ? "every project" : state.label,
                              theme_colour(theme, ColourKind::Text), label_end);
  (void)draw_text_clipped(buf, right > c ? std::uint16_t(right - c) : 0, 0, state.counts,
                          theme_colour(theme, ColourKind::Muted));
  (void)draw_rule_line(buf, 1, theme);
  if (state.rows.empty()) {
    (void)draw_text_truncated(buf, m, 3, "no background tasks yet", theme_colour(theme, ColourKind::TextBold), right);
    (void)draw_text_truncated(buf, m, 4, "tovrin code --bg \"TASK\" starts one, in a worktree of its own",
                              theme_colour(theme, ColourKind::Muted), right);
  } else {
    const TaskRow* pick = chosen(state);
    const int t = int(state.rows.size());
    int d = 0;
    if (h - 4 >= 16 && pick) {
      const int f = h - 4;
      const int room = f < 2 * t + 5 ? 0 : std::min(f / 2, f - (2 * t + 5));
      d = room < 3 ? 0 : std::min(room, 14);
    }
    const int l = std::max(0, std::min(h - 2 - d, 2 * t + 6));
    const std::vector<ListRow> rows = list_rows(state);
    const int shown = l > 2 ? l - 2 : 0;
    int s = 1;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (pick && rows[i].task == pick && rows[i].status) s = int(i) + 1;
    const int first = std::max(s - shown, 0);
    for (int k = 0; k < shown && first + k < int(rows.size()); ++k) {
      const ListRow& r = rows[std::size_t(first + k)];
      const std::uint16_t y = std::uint16_t(2 + k);
      if (!r.task) {
        std::uint16_t hx = draw_text_clipped(buf, m, y, kTasksCategories[r.category].heading,
                                             theme_colour(theme, ColourKind::MutedBold));
        if (category_empty(state, r.category))
          (void)draw_text_clipped(buf, std::uint16_t(hx + 2), y, "none", theme_colour(theme, ColourKind::Muted));
        continue;
      }
      const bool is_chosen = r.task == pick;
      if (is_chosen) fill_input_span(buf, y, std::uint16_t(m - 1), right, theme);
      if (!r.status) {
        draw_title(state, *r.task, buf, y, m, w, theme, is_chosen);
      } else {
        (void)draw_text_truncated(buf, std::uint16_t(m + 8), y, r.task->line,
                                  on_row(theme, r.task->stage == 2 ? ColourKind::Text : ColourKind::Muted, is_chosen),
                                  right);
      }
    }
    if (d > 0 && pick) {
      (void)draw_dashed_rule(buf, std::uint16_t(l + 1), m, right, theme);
      (void)draw_text_truncated(buf, m, std::uint16_t(l + 2),
                                pick->kept                ? "its changes were kept into the project, and its worktree went"
                                : pick->worktree.empty() ? "in the project folder itself, " + pick->project
                                                          : "in its worktree, " + pick->worktree,
                                theme_colour(theme, ColourKind::Muted), right);
      const int top = l + 3, last = h - 3;  // rows top .. last, the rule under them
      if (state.log_lines.empty()) {
        (void)draw_text_clipped(buf, m, std::uint16_t(top), "nothing written yet", theme_colour(theme, ColourKind::Muted));
      } else {
        const int fit = std::max(0, last - top + 1);
        const std::size_t from = state.log_lines.size() > std::size_t(fit) ? state.log_lines.size() - std::size_t(fit) : 0;
        for (std::size_t i = from; i < state.log_lines.size(); ++i)
          (void)draw_text_truncated(buf, m, std::uint16_t(top + int(i - from)), state.log_lines[i],
                                    theme_colour(theme, ColourKind::Text), right);
      }
    }
  }
  (void)draw_rule_line(buf, std::uint16_t(h - 2), theme);
  if (state.notice)
    (void)draw_text_truncated(buf, m, std::uint16_t(h - 1), *state.notice, theme_colour(theme, ColourKind::TextBold), right);
  else
    (void)draw_text_truncated(buf, m, std::uint16_t(h - 1),
                              "\u2191\u2193 choose \u00b7 enter open \u00b7 s stop \u00b7 k keep its changes \u00b7 q leave",
                              theme_colour(theme, ColourKind::Muted), right);
}

TasksKeyResult background_tasks_key(TasksScreenState& state, const KeyEvent& key) {
  if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == 'q' && key.mods == 0) ||
      (key.code == KeyCode::Char && key.ch == 'c' && (key.mods & kModCtrl) != 0))
    return {TasksKey::leave, ""};
  if (state.rows.empty()) return {};
  // The rows in the screen's order, for moving.
  std::vector<const TaskRow*> order;
  for (const TasksCategory& c : kTasksCategories)
    for (const TaskRow& r : state.rows)
      if (c.holds(r.stage)) order.push_back(&r);
  std::size_t at = 0;
  const TaskRow* pick = chosen(state);
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] == pick) at = i;
  auto choose = [&](std::size_t i) {
    state.selected = order[i]->id;
    state.log_lines.clear();
    return TasksKeyResult{};
  };
  switch (key.code) {
    case KeyCode::Up: return choose(at == 0 ? 0 : at - 1);
    case KeyCode::Down: return choose(pick ? std::min(at + 1, order.size() - 1) : std::min<std::size_t>(1, order.size() - 1));
    case KeyCode::Home: return choose(0);
    case KeyCode::End: return choose(order.size() - 1);
    default: break;
  }
  // Acting needs a chosen row: a missing or vanished choice only moves.
  if (!pick) return {};
  const TaskRow& row = *pick;
  const std::string quoted = "\u201c" + row.name + "\u201d";
  const bool working = row.stage == 0 || row.stage == 1;
  if (key.code == KeyCode::Enter) {
    if (row.kept) state.notice = quoted + "'s changes were kept, and its worktree went";
    else if (row.in_screen) state.notice = quoted + " is open in tovrin code's screen already";
    else if (working) state.notice = quoted + " is working: it opens here when it needs you or ends; s stops it";
    else return {TasksKey::open, row.id};
    return {};
  }
  if (key.code != KeyCode::Char || (key.mods & kModCtrl) != 0) return {};
  if (key.ch == 's') {
    if (working) return {TasksKey::stop, row.id};
    state.notice = quoted + " isn't working, so there's nothing to stop";
    return {};
  }
  if (key.ch == 'k') {
    if (row.kept) state.notice = quoted + "'s changes were kept already";
    else if (!working) return {TasksKey::keep, row.id};
    else state.notice = quoted + " is working: keep its changes once it waits for you or ends";
    return {};
  }
  return {};
}

}  // namespace tovrin::tui
