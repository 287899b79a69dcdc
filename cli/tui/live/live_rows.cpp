// The live view's smaller rows: the output tail and thinking line, the goal
// and plan rows, the typing area, the completion menu, the status strip and the
// queued hint with the words of a key binding.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_view.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui {

namespace {

using RK = ColourKind;

std::size_t rows_sub0(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::uint16_t rows_sat16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }

// The text cut at its end with "…" so that it takes at most `room` columns.
std::string cut_start_kept(std::string_view text, std::size_t room) {
  if (text_display_width(text) <= room) return std::string(text);
  return text_cut_to_width(text, room);
}

// "…" followed by the characters.
std::string ellipsis_prefixed_string(const std::vector<std::string_view>& chars) {
  std::string out = "\u2026";
  for (std::string_view c : chars) out.append(c);
  return out;
}

// The end of a thinking line that fits `room` after "…": whole words when the cut fell inside one.
std::string thinking_tail(std::string_view text, std::size_t room) {
  const std::vector<std::string_view> clusters = split_graphemes(text);
  std::size_t used = 1, first = clusters.size();
  while (first > 0) {
    const std::size_t w = grapheme_display_width(clusters[first - 1]);
    if (used + w > room) break;
    used += w;
    --first;
  }
  // Any white space counts, an ideographic or a no-break space as much as a blank.
  const auto white = [](std::string_view cluster) {
    std::size_t pos = 0;
    return !cluster.empty() && is_white_space(decode_utf8_at(cluster, pos));
  };
  std::size_t from = first;
  if (first > 0 && !white(clusters[first - 1]))
    for (std::size_t i = first; i < clusters.size(); ++i)
      if (white(clusters[i])) {
        from = i + 1;
        break;
      }
  return ellipsis_prefixed_string(
      std::vector<std::string_view>(clusters.begin() + static_cast<std::ptrdiff_t>(from), clusters.end()));
}

Style on_typing(const Theme& theme, RK kind) {
  Style s = theme_colour(theme, kind);
  s.bg = selection_colour(theme);
  return s;
}

std::vector<std::string_view> typing_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool waits_for_keys_only(const LiveFacts& f) {
  return f.skill_prompt || f.finish_offer || f.try_offer || f.attempts_outcome ||
         f.going_back != GoingBackStage::None || f.folder_files_question;
}

std::string typing_label(const LiveFacts& f) {
  if (f.card_comment && f.card_comment->editing) return "your comment: ";
  if (f.card && f.typing_on_card)
    return std::holds_alternative<agent::runner::card::Model>(item_follow_link(*f.card)) ? "your answer: " : "why not: ";
  return {};
}

// Draws the cursor's line scrolled sideways so the cursor stays inside `room`;
// gives the columns skipped.
std::size_t cursor_line_draw(Buffer& buf, std::uint16_t x, std::uint16_t row, std::string_view line,
                             std::size_t cursor_col, std::size_t room, const Style& style, std::size_t* shown_from = nullptr) {
  const std::size_t skip = cursor_col + 1 > room ? cursor_col + 1 - room : 0;
  const std::vector<std::string_view> clusters = split_graphemes(line);
  std::size_t i = 0, skipped = 0;
  while (i < clusters.size() && skipped < skip) skipped += grapheme_display_width(clusters[i++]);
  std::string shown;
  std::size_t used = 0;
  for (; i < clusters.size(); ++i) {
    const std::size_t w = grapheme_display_width(clusters[i]);
    if (used + w > room) break;
    used += w;
    shown.append(clusters[i]);
  }
  const std::size_t pad = skipped > skip ? skipped - skip : 0;  // a wide character skipped whole
  if (shown_from) *shown_from = skipped;
  draw_text_clipped(buf, rows_sat16(x + pad), row, shown, style);
  return skip;
}

}  // namespace

std::string clean_char_for_display(char32_t c) {
  std::string out;
  if (c == U'\t') out = "    ";
  else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) append_utf8(out, c);
  return out;
}

std::string clean_line_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out += clean_char_for_display(decode_utf8_at(text, pos));
  return out;
}

void live_tail_panel_draw(Buffer& buf, std::uint16_t left, std::uint16_t top, const LiveFacts& f, const Theme& theme) {
  if (f.live_state != LiveState::Working || f.card || f.folder_files_question) return;
  const std::size_t room = rows_sub0(buf.area().width, left + 3u);
  // The gutter is faint (the kind of rules, `Rule`), the text muted.
  const Style gutter = theme_colour(theme, RK::Rule), muted = theme_colour(theme, RK::Muted);
  const std::uint16_t x = rows_sat16(left + 2u);
  if (f.live_output) {
    const std::vector<std::string> lines = item_tail_lines(*f.live_output, 3);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint16_t row = rows_sat16(top + i);
      draw_text_clipped(buf, left, row, "\u2502 ", gutter);
      draw_text_clipped(buf, x, row, cut_start_kept(clean_line_for_display(lines[i]), room), muted);
    }
    return;
  }
  if (!f.thinking_line_on || !f.reply_text.empty()) return;
  std::string_view t = trim_white_space_end(f.thinking_text);
  const std::size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
  t = trim_white_space(t);
  if (t.empty()) return;
  draw_text_clipped(buf, left, top, "\u2502 ", gutter);
  const std::string line = clean_line_for_display(t);
  draw_text_clipped(buf, x, top, text_display_width(line) > room ? thinking_tail(line, room) : line, muted);
}

void goal_line_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f, const Theme& theme) {
  if (!f.goal || f.live_state != LiveState::Working) return;
  std::uint16_t x = draw_text_clipped(buf, left, row, "\u2514\u2504 ", theme_colour(theme, RK::Rule));
  x = draw_text_clipped(buf, x, row, "goal", theme_colour(theme, RK::TextBold));
  std::string check;
  if (f.goal_failures == 1 && f.goal_failure) check = fmt::format("failing ({})", *f.goal_failure);
  else if (f.goal_failure && f.goal_failures >= 2)
    check = fmt::format("same failure {} of 3 ({})", f.goal_failures, *f.goal_failure);
  else check = "checked when tovrin code stops";
  const std::string text = fmt::format(" \u00B7 {} \u00B7 {}", *f.goal, check);
  draw_text_clipped(buf, x, row, cut_start_kept(text, rows_sub0(buf.area().width, x + 1u)), theme_colour(theme, RK::Muted));
}

void plan_rows_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f, const Theme& theme) {
  for (std::size_t i = 0; i < f.plan_rows.size(); ++i) {
    const PlanRow& p = f.plan_rows[i];
    const std::uint16_t y = rows_sat16(row + i);
    std::uint16_t x = draw_text_clipped(buf, left, y, i == 0 ? "plan  " : "      ", theme_colour(theme, RK::Muted));
    const bool now = p.status == "now";
    std::string status = p.status;
    status.append(rows_sub0(6, text_display_width(status)), ' ');
    x = draw_text_clipped(buf, x, y, status, theme_colour(theme, now ? RK::TextBold : RK::Muted));
    const RK text_kind = now ? RK::TextBold : p.status == "done" ? RK::Muted : RK::Text;
    draw_text_clipped(buf, x, y, cut_start_kept(p.text, rows_sub0(buf.area().width, x + 1u)), theme_colour(theme, text_kind));
  }
}

void typing_chips_draw(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view line, std::size_t offset,
                       std::size_t first, std::size_t last, const std::vector<ChipSpan>& chips, const Theme& theme) {
  if (chips.empty() || line.empty()) return;
  std::size_t pos = 0, column = 0;
  while (pos < line.size() && column < first) {
    column += char_display_width(decode_utf8_at(line, pos));
  }
  const Style look = on_typing(theme, RK::MutedBold);
  for (std::size_t k = 0; pos < line.size();) {
    const std::size_t start = pos;
    const std::size_t w = char_display_width(decode_utf8_at(line, pos));
    if (k + w > last) break;
    const std::size_t at = offset + start;
    const auto chip = std::find_if(chips.begin(), chips.end(),
                                   [&](const ChipSpan& c) { return c.block && c.start <= at && at < c.end; });
    if (chip != chips.end() && w > 0)
      draw_text_clipped(buf, rows_sat16(x + k), y, line.substr(start, pos - start), look);
    k += w;
  }
}

bool card_comment_row_shown(const LiveFacts& f) {
  return f.card_comment && !f.card_comment->text.empty() && !f.card_comment->editing && comment_applies(f);
}

bool typing_cursor_shown(const LiveFacts& f) {
  if (f.card_comment && f.card_comment->editing) return true;
  if (waits_for_keys_only(f)) return false;
  return !f.card || f.typing_on_card;
}

std::uint16_t typing_area_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f,
                               const Theme& theme) {
  const std::uint16_t width = buf.area().width;
  const std::uint16_t band_from = left > 0 ? static_cast<std::uint16_t>(left - 1) : 0;
  if (card_comment_row_shown(f)) {
    fill_input_row_from(buf, row, band_from, theme);
    const std::uint16_t x = draw_text_clipped(buf, left, row, "\u203A your comment: ", on_typing(theme, RK::Muted));
    draw_text_clipped(buf, x, row, text_cut_to_width(f.card_comment->text, rows_sub0(width, x + 2u)),
                      on_typing(theme, RK::Text));
    return 1;
  }
  const std::string label = typing_label(f);
  const std::string blanks(text_display_width(label), ' ');
  const std::vector<std::string_view> lines = typing_lines(f.typing.text);
  const std::size_t cursor = std::min(f.typing.cursor, f.typing.text.size());
  std::size_t cursor_line = 0, line_start = 0;
  for (std::size_t i = 0, at = 0; i < lines.size(); ++i) {
    if (cursor >= at && cursor <= at + lines[i].size()) {
      cursor_line = i;
      line_start = at;
      break;
    }
    at += lines[i].size() + 1;
  }
  const std::size_t cursor_col = text_display_width(f.typing.text.substr(line_start, cursor - line_start));
  const std::size_t n = lines.size();
  const std::size_t first = n <= 4 ? 0 : std::min(cursor_line > 3 ? cursor_line - 3 : 0, n - 4);
  const std::size_t shown = std::min<std::size_t>(n, 4);
  for (std::size_t k = 0; k < shown; ++k) {
    const std::size_t li = first + k;
    const std::uint16_t y = rows_sat16(row + k);
    fill_input_row_from(buf, y, band_from, theme);
    const std::string prefix = li == 0 ? "\u203A " + label : (k == 0 ? "\u2026 " : "  ") + blanks;
    const std::uint16_t x = draw_text_clipped(buf, left, y, prefix, on_typing(theme, RK::Muted));
    const std::size_t room = rows_sub0(width, x + 2u);
    std::size_t skip = 0;
    std::size_t marks_room = room, shown_from = 0;
    if (li == cursor_line) {
      skip = cursor_line_draw(buf, x, y, lines[li], cursor_col, room, on_typing(theme, RK::Text), &shown_from);
    } else {
      draw_text_clipped(buf, x, y, text_cut_to_width(lines[li], room), on_typing(theme, RK::Text));
      if (text_display_width(lines[li]) > room && room > 0) --marks_room;  // the "…" is not the text's
    }
    // A wide character scrolled off whole leaves a blank column before the text shown.
    const std::size_t pad = shown_from > skip ? shown_from - skip : 0;
    const std::size_t line_offset = static_cast<std::size_t>(lines[li].data() - f.typing.text.data());
    typing_chips_draw(buf, rows_sat16(x + pad), y, lines[li], line_offset, skip + pad, rows_sub0(marks_room, pad),
                      f.typing.chips, theme);
    paint_match_marks(buf, rows_sat16(x + pad), y, lines[li], line_offset, skip + pad, rows_sub0(marks_room, pad),
                      f.found, theme);
    if (li != cursor_line) continue;
    if (typing_cursor_shown(f)) {
      std::string under = " ";
      const std::string_view rest = std::string_view(f.typing.text).substr(cursor);
      if (!rest.empty() && rest[0] != '\n' && rest[0] != '\t') under = std::string(split_graphemes(rest).front());
      Style cursor_style = on_typing(theme, RK::Bright);
      cursor_style.add |= kReversed;
      draw_text_clipped(buf, rows_sat16(x + cursor_col - skip), y, under, cursor_style);
    }
    const bool suggest = f.typing.text.empty() && f.live_state == LiveState::Dormant && label.empty() &&
                         !f.tour_page && !f.card && !f.folder_files_question && f.suggestion;
    if (suggest)
      draw_text_clipped(buf, rows_sat16(x + 2u), y,
                        text_cut_to_width(fmt::format("try \u201C{}\u201D", *f.suggestion), rows_sub0(room, 2)),
                        on_typing(theme, RK::Muted));
  }
  return rows_sat16(shown);
}

void completion_menu_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const CompletionMenu& menu,
                          std::uint16_t window_height, const Theme& theme) {
  const std::size_t c = menu.items.size();
  if (c == 0) return;
  const std::uint16_t width = buf.area().width;
  const std::size_t r = menu_rows(window_height);
  const std::size_t from = std::min(menu.top, c - 1), to = std::min(c, from + std::min(r, c));
  std::size_t m = 0;
  for (std::size_t i = from; i < to; ++i) {
    const CompletionRow& it = menu.items[i];
    m = std::max(m, text_display_width(it.name) + (it.hint.empty() ? 0 : text_display_width(it.hint) + 1));
  }
  m = std::min<std::size_t>(m, 36);
  for (std::size_t i = from; i < to; ++i) {
    const CompletionRow& it = menu.items[i];
    const bool sel = i == menu.selected;
    const std::uint16_t y = rows_sat16(row + (i - from));
    draw_text_clipped(buf, left, y, sel ? "\u203A" : " ", theme_colour(theme, sel ? RK::Bright : RK::Muted));
    std::uint16_t x = draw_text_clipped(buf, rows_sat16(left + 2u), y, it.name, theme_colour(theme, sel ? RK::TextBold : RK::Text));
    if (!it.hint.empty()) draw_text_clipped(buf, x, y, " " + it.hint, theme_colour(theme, RK::Muted));
    draw_text_clipped(buf, rows_sat16(left + m + 5), y, text_cut_to_width(it.help, rows_sub0(width, left + m + 6)),
                      theme_colour(theme, sel ? RK::Text : RK::Muted));
  }
  const std::size_t s = std::min(menu.selected, c - 1);
  const std::string position = c > r ? fmt::format("{} of {} \u00B7 ", s + 1, c) : std::string();
  const std::string footer = fmt::format("{}\u2191\u2193 choose \u00B7 {} \u00B7 esc close", position,
                                         menu.items[s].runs_as_is ? "tab fill in \u00B7 enter run" : "tab or enter fill in");
  draw_text_clipped(buf, rows_sat16(left + 2u), rows_sat16(row + (to - from)),
                    text_cut_to_width(footer, rows_sub0(width, left + 3u)), theme_colour(theme, RK::Muted));
}

std::string status_strip_text(const LiveFacts& f, std::size_t limit) {
  struct Piece {
    std::string text;
    std::uint8_t priority;
  };
  std::vector<Piece> pieces;
  static constexpr std::string_view kModes[] = {"plan mode", "ask first", "go ahead"};
  pieces.push_back({std::string(kModes[static_cast<std::size_t>(f.mode)]), 5});
  pieces.push_back({place_label_or_text(f.place_key), 3});
  if (!f.model_name.empty()) pieces.push_back({f.model_name, 2});
  if (!f.thinking_level.empty()) pieces.push_back({"thinking " + f.thinking_level, 1});
  // The used thousands with one decimal, rounded as the quotient's nearest one-decimal form.
  pieces.push_back({fmt::format("{:.1f}k of {}k context{}", static_cast<double>(f.context_used) / 1000.0,
                                f.context_window / 1000, f.context_note ? " (" + *f.context_note + ")" : std::string()),
                    4});
  if (f.background_commands.size() == 1)
    pieces.push_back({fmt::format("{} running: {}", f.background_commands[0].name,
                                  text_cut_to_width(f.background_commands[0].command, 24)),
                      4});
  else if (f.background_commands.size() > 1)
    pieces.push_back({fmt::format("{} running in the background", f.background_commands.size()), 4});
  for (;;) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? " \u00B7 " : "") + pieces[i].text;
    if (pieces.size() <= 1 || text_display_width(joined) <= limit) return joined;
    std::size_t lowest = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i)
      if (pieces[i].priority < pieces[lowest].priority) lowest = i;
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(lowest));
  }
}

std::vector<std::vector<KeyChord>> send_now_default_bindings() {
  KeyChord ctrl_enter{KeyCode::Enter, 0, 0, kModCtrl};
  KeyChord ctrl_x{KeyCode::Char, U'x', 0, kModCtrl}, ctrl_s{KeyCode::Char, U's', 0, kModCtrl};
  return {{ctrl_enter}, {ctrl_x, ctrl_s}};
}

std::string key_chords_words(const std::vector<KeyChord>& binding) {
  std::string out;
  for (std::size_t i = 0; i < binding.size(); ++i) out += (i ? " " : "") + key_chord_words(binding[i]);
  return out;
}

std::vector<std::vector<KeyChord>> action_bindings(const std::vector<std::vector<KeyChord>>& bindings) {
  const std::vector<std::vector<KeyChord>> builtin = send_now_default_bindings();
  std::vector<std::vector<KeyChord>> out = bindings;
  auto rank = [&](const std::vector<KeyChord>& b) {
    const auto it = std::find(builtin.begin(), builtin.end(), b);
    return static_cast<std::size_t>(it - builtin.begin());
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const std::size_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (a.size() != b.size()) return a.size() < b.size();
    return key_chords_words(a) < key_chords_words(b);
  });
  return out;
}

std::optional<std::string> action_key_words(const std::vector<std::vector<KeyChord>>& bindings, bool extended_keys) {
  for (const std::vector<KeyChord>& b : action_bindings(bindings)) {
    if (extended_keys) return key_chords_words(b);
    const bool modified_enter = std::any_of(b.begin(), b.end(), [](const KeyChord& c) {
      return c.code == KeyCode::Enter && (c.mods & (kModShift | kModCtrl)) != 0;
    });
    if (!modified_enter) return key_chords_words(b);
  }
  return std::nullopt;
}

std::string queued_hint_text(const LiveFacts& f) {
  if (std::optional<std::string> words = action_key_words(f.send_now_bindings, f.extended_keys))
    return "Up takes the last back \u00B7 " + *words + " sends now";
  return "Up takes the last back";
}

}  // namespace tovrin::tui
