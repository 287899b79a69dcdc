// The live view's layout: its rows from the top, the cost, the status row,
// helpers, attempts, queued messages and the bottom line.
#include "cli/tui/live/live_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/rows_paint.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_words.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/sprite.hpp"

namespace tovrin::tui {

namespace {

using K = ColourKind;

std::size_t live_width(std::string_view text) { return text_display_width(text); }

std::uint16_t live_left(std::uint16_t width) { return width >= 60 ? 13 : 1; }

std::uint16_t sat16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }

std::size_t sub0(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

bool place_is_free(const std::string& key) { return place_label_is(key, PlaceLabel::Kind::Group) || place_label_is_valid(key); }

std::vector<StatusWord> cost_words(const LiveFacts& f) {
  if (f.estimate_micro_dollars != 0 || place_label_provider(f.place_key))
    return {{dollars_from_micro(f.estimate_micro_dollars) + " estimated", K::Muted}};
  if (f.spent_micro == 0 && place_is_free(f.place_key)) return {{"free", K::Muted}};
  return {{credits_three_places(f.spent_micro), K::Amber},
          {" of " + format_micro_amount(f.budget_micro) + " credits", K::Muted}};
}

std::size_t words_width(const std::vector<StatusWord>& words) {
  std::size_t w = 0;
  for (const StatusWord& s : words) w += live_width(s.text);
  return w;
}

std::uint16_t queued_rows(const LiveFacts& f) {
  const std::size_t q = f.queued_messages.size();
  if (q == 0) return 0;
  return q < 3 ? static_cast<std::uint16_t>(q + 1) : 4;
}

bool goal_row_shown(const LiveFacts& f) { return f.live_state == LiveState::Working && f.goal.has_value(); }

std::string queued_first_line(const std::string& text) {
  std::string_view t = text;
  const std::size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::string(t);
  t = t.substr(0, nl);
  // A carriage return goes only with the line feed after it.
  if (t.ends_with('\r')) t.remove_suffix(1);
  return std::string(t);
}

void mascot_draw(Buffer& buf, const LiveFacts& f, const Theme& theme, std::uint64_t tick, bool motion) {
  const ArtFrame& frame = rozadu_art_frame(live_state_frame(f.live_state));
  const bool animate = f.live_state == LiveState::Working && motion && !f.card;
  std::optional<unsigned> lit;
  if (animate) {
    std::size_t n = 1;
    for (const auto& row : frame.rows)
      n = std::max<std::size_t>(n, std::count_if(row.begin(), row.end(), [](const ArtCell& c) { return c.role == U'r'; }));
    lit = static_cast<unsigned>(tick % n);
  }
  const bool hop = f.live_state == LiveState::Done && motion && tick == f.finished_tick;
  art_draw(buf, 0, hop ? 0 : 1, frame, theme, lit);
}

}  // namespace

bool live_view_moves(const LiveFacts& f, bool motion, std::uint64_t tick, std::uint64_t last_tick,
                     std::uint64_t drawn_tick) {
  if (!motion) return false;
  if (f.live_state == LiveState::Working && !f.card) return tick != last_tick;
  // The hop is drawn at the finishing tick only: the frame after it lands,
  // even when the loop wakes a few ticks late.
  return f.live_state == LiveState::Done && drawn_tick == f.finished_tick && tick != f.finished_tick;
}

namespace {

// The rows the typing area takes: its lines, 1 to 4, or the one comment row.
std::uint16_t typing_area_rows(const LiveFacts& f) {
  if (card_comment_row_shown(f)) return 1;
  const auto lines = static_cast<std::size_t>(std::count(f.typing.text.begin(), f.typing.text.end(), '\n')) + 1;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(lines, 1, 4));
}

// A row that starts at the live view's left column: the columns before it
// are left blank for the mascot.
WrappedLine live_row(std::uint16_t left) {
  WrappedLine line;
  if (left > 0) line.left.push_back({std::string(left, ' '), K::Text});
  return line;
}

WrappedLine status_row_line(std::uint16_t width, std::uint16_t left, const LiveFacts& f, std::uint64_t now_ms) {
  WrappedLine line = live_row(left);
  const std::vector<StatusWord> cost = cost_words(f);
  const std::size_t avail = sub0(width, left + words_width(cost) + 3);
  std::vector<StatusWord> words;
  if (width >= 60) {
    words = live_status_words(f, now_ms, avail);
  } else {
    words.push_back({std::string(live_state_face(f.live_state)) + " ", K::TextBold});
    for (StatusWord& w : live_status_words(f, now_ms, sub0(avail, 6))) words.push_back(std::move(w));
  }
  std::size_t used = 0;
  for (const StatusWord& w : words) {
    std::string piece = text_cut_to_width(w.text, sub0(avail, used));
    used += live_width(piece);
    line.left.push_back({std::move(piece), w.kind});
    if (used >= avail) break;
  }
  line.right = cost;
  return line;
}

void queued_lines(std::vector<WrappedLine>& rows, std::uint16_t width, std::uint16_t left, const LiveFacts& f) {
  const std::size_t q = f.queued_messages.size();
  if (q == 0) return;
  std::vector<std::string> shown;
  if (q <= 3) {
    for (const std::string& m : f.queued_messages) shown.push_back(queued_first_line(m));
  } else {
    shown.push_back(fmt::format("{} more before these", q - 2));
    shown.push_back(queued_first_line(f.queued_messages[q - 2]));
    shown.push_back(queued_first_line(f.queued_messages[q - 1]));
  }
  constexpr std::string_view kQueued = "queued  ";
  for (const std::string& text : shown) {
    WrappedLine line = live_row(left);
    line.left.push_back({std::string(kQueued), K::Muted});
    line.left.push_back({text_cut_to_width(text, sub0(width, left + kQueued.size() + 1u)), K::Muted});
    rows.push_back(std::move(line));
  }
  WrappedLine hint = live_row(left);
  hint.left.push_back({text_cut_to_width(queued_hint_text(f), sub0(width, left + 1u)), K::Muted});
  rows.push_back(std::move(hint));
}

void bottom_lines(std::vector<WrappedLine>& rows, std::uint16_t width, std::uint16_t left, const LiveFacts& f) {
  std::string_view long_help, short_help;
  if (something_waits(f)) {
    long_help = short_help = "keys above";
  } else if (f.live_state == LiveState::Working) {
    long_help = "esc stop \u00B7 ? keys";
    short_help = "esc stop";
  } else {
    long_help = "/ commands \u00B7 shift+tab mode \u00B7 ? keys";
    short_help = "/ commands";
  }
  const std::size_t full = live_width(status_strip_text(f, SIZE_MAX));
  const std::string_view help = full > sub0(width, left + 3 + live_width(long_help)) ? short_help : long_help;
  WrappedLine line = live_row(left);
  line.left.push_back({status_strip_text(f, sub0(sub0(width, left + 3), live_width(help))), K::Muted});
  line.right.push_back({std::string(help), K::Muted});
  rows.push_back(std::move(line));
  if (!f.status_line_text) return;
  WrappedLine status = live_row(left);
  status.left.push_back({text_cut_to_width(*f.status_line_text, sub0(width, left + 1u)), K::Muted});
  rows.push_back(std::move(status));
}

}  // namespace

std::vector<std::string> item_tail_lines(const LiveOutput& output, std::size_t n) {
  const LiveOutput::Output* use = nullptr;
  if (output.first && !(output.first_bytes == 0 && output.first_closed)) use = &*output.first;
  else if (output.second) use = &*output.second;
  if (use == nullptr || n == 0) return {};
  std::string_view text = use->text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  // From the end back: only the lines shown are looked at and copied. A header
  // line is dropped when other lines follow it.
  std::vector<std::string> lines;
  for (std::size_t end = text.size();;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const bool first_line = nl == std::string_view::npos;
    if (first_line && use->header && !lines.empty()) break;
    const std::size_t start = first_line ? 0 : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    if (first_line || lines.size() == n) break;
    end = nl;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::uint16_t preview_line_count(const LiveFacts& f) {
  if (f.live_state != LiveState::Working || f.card || f.folder_files_question) return 0;
  if (f.live_output) return static_cast<std::uint16_t>(item_tail_lines(*f.live_output, 3).size());
  if (!f.thinking_line_on || !f.reply_text.empty()) return 0;
  std::string_view t = trim_white_space_end(f.thinking_text);
  const std::size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
  return trim_white_space(t).empty() ? 0 : 1;
}

std::uint16_t live_rows_above_typing(const LiveFacts& f) {
  const std::size_t rows = preview_line_count(f) + f.helpers.size() + f.attempts.size() + f.plan_rows.size() +
                           queued_rows(f) + (goal_row_shown(f) ? 1 : 0) + 3;
  return sat16(rows);
}

std::uint16_t live_area_wanted_height(const LiveFacts& f) {
  std::size_t below = 0;
  if (f.menu && !f.menu->items.empty()) below = std::min<std::size_t>(f.menu->items.size(), menu_rows(f.window_height)) + 1;
  else below = f.status_line_text ? 2 : 1;
  return sat16(std::max<std::size_t>(6, live_rows_above_typing(f) + typing_area_rows(f) + below));
}

void live_view_draw(Buffer& buf, const LiveFacts& f, const Theme& theme, std::uint64_t tick, std::uint64_t now_ms,
                    bool motion) {
  const std::uint16_t width = buf.area().width;
  const std::uint16_t left = live_left(width);
  // The rows of words are painted in one pass; the parts with their own
  // drawing (the mascot, the tail, helpers, attempts, goal, plan, the keys,
  // the typing area and the menu) are drawn over the blank rows left for them.
  std::vector<WrappedLine> rows;
  rows.emplace_back();  // the rule, drawn after
  rows.push_back(status_row_line(width, left, f, now_ms));
  const std::uint16_t tail_top = 2;
  std::uint16_t row = static_cast<std::uint16_t>(tail_top + preview_line_count(f));
  const std::uint16_t helpers_top = row;
  row = static_cast<std::uint16_t>(row + f.helpers.size() + f.attempts.size() + (goal_row_shown(f) ? 1 : 0));
  const auto goal_row = static_cast<std::uint16_t>(row - (goal_row_shown(f) ? 1 : 0));
  row = static_cast<std::uint16_t>(row + f.plan_rows.size());
  const std::uint16_t keys_row = row++;
  rows.resize(row);
  queued_lines(rows, width, left, f);
  const std::uint16_t typing_top = live_rows_above_typing(f);
  rows.resize(std::max<std::size_t>(rows.size(), typing_top));
  const std::uint16_t typing_rows = typing_area_rows(f);
  rows.resize(rows.size() + typing_rows);
  const bool menu = f.menu && !f.menu->items.empty();
  if (!menu) bottom_lines(rows, width, left, f);
  paint_rows(buf, rows, theme);
  draw_rule_line(buf, 0, theme);
  if (width >= 60) mascot_draw(buf, f, theme, tick, motion);
  live_tail_panel_draw(buf, left, tail_top, f, theme);
  row = helper_rows_draw(buf, left, helpers_top, f, theme);
  attempt_lines_draw(buf, left, row, f.attempts, theme);
  if (goal_row_shown(f)) goal_line_draw(buf, left, goal_row, f, theme);
  plan_rows_draw(buf, left, static_cast<std::uint16_t>(goal_row + (goal_row_shown(f) ? 1 : 0)), f, theme);
  answer_keys_row_draw(buf, left, keys_row, f, theme);
  const std::uint16_t typed = typing_area_draw(buf, left, typing_top, f, theme);
  if (menu) completion_menu_draw(buf, left, static_cast<std::uint16_t>(typing_top + typed), *f.menu, f.window_height, theme);
}

std::uint16_t helper_rows_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f,
                               const Theme& theme) {
  const std::uint16_t width = buf.area().width;
  const bool free_place = place_is_free(f.place_key);
  for (std::size_t i = 0; i < f.helpers.size(); ++i, ++row) {
    const HelperRow& h = f.helpers[i];
    std::uint16_t x = draw_text_clipped(buf, left, row, i + 1 == f.helpers.size() ? "└┄ " : "├┄ ",
                                        theme_colour(theme, K::Rule));
    const std::string name = h.label ? fmt::format("helper {} · {}", h.number, *h.label) : fmt::format("helper {}", h.number);
    x = draw_text_clipped(buf, x, row, name, theme_colour(theme, K::TextBold));
    const std::string credits = h.spent == 0 && free_place ? std::string() : credits_three_places(h.spent) + " credits";
    const std::string detail =
        h.step == 0 ? std::string(" · starting") : fmt::format(" · step {} · {}", h.step, h.activity);
    draw_text_clipped(buf, x, row, text_cut_to_width(detail, sub0(width, x + live_width(credits) + 3u)),
                      theme_colour(theme, K::Muted));
    if (!credits.empty())
      draw_text_clipped(buf, sat16(sub0(sub0(width, 1), live_width(credits))), row, credits, theme_colour(theme, K::Amber));
  }
  return row;
}

void attempt_lines_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const std::vector<AttemptLine>& attempts,
                        const Theme& theme) {
  const std::uint16_t width = buf.area().width;
  for (std::size_t i = 0; i < attempts.size(); ++i, ++row) {
    const AttemptLine& a = attempts[i];
    // A small tree under the working task: each attempt a branch, the last one its end.
    std::uint16_t x = draw_text_clipped(buf, left, row, i + 1 == attempts.size() ? "\u2514\u2504 " : "\u251c\u2504 ",
                                        theme_colour(theme, K::Rule));
    x = draw_text_clipped(buf, x, row, fmt::format("attempt {}", a.number), theme_colour(theme, K::TextBold));
    // A note stands in place of the step and what the attempt is doing.
    const std::string detail = a.note    ? " \u00b7 " + *a.note
                               : a.step == 0 ? std::string(" \u00b7 starting")
                                             : fmt::format(" \u00b7 step {} \u00b7 {}", a.step, a.words);
    const std::string credits = credits_three_places(a.cost) + " credits";
    draw_text_clipped(buf, x, row, text_cut_to_width(detail, sub0(width, x + live_width(credits) + 3u)),
                      theme_colour(theme, K::Muted));
    draw_text_clipped(buf, sat16(sub0(sub0(width, 1), live_width(credits))), row, credits, theme_colour(theme, K::Amber));
  }
}

}  // namespace tovrin::tui
