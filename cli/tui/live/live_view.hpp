// The live view: the band at the bottom of a full-screen session redrawn on
// every pass: a rule, the mascot and the status row, the tail of what the agent
// produces, helpers, attempts, goal and plan, the answer keys, queued messages,
// the typing area, and below it the completion menu or the bottom line with the
// status strip and the status line. Everything is a function of the facts, the
// width and the call's arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/live/live_state.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {


/// Draws the whole live view into the buffer (its area is the viewport).
void live_view_draw(Buffer& buf, const LiveFacts& f, const Theme& theme, std::uint64_t tick, std::uint64_t now_ms,
                    bool motion);
/// Whether the live view moves at `tick` with nothing else changed: the working
/// mascot's lights each new tick, and a finished turn's hop landing once its
/// own tick is over, however late the loop comes by (`drawn_tick` is the tick
/// of the frame on the screen). Pure.
bool live_view_moves(const LiveFacts& f, bool motion, std::uint64_t tick, std::uint64_t last_tick,
                     std::uint64_t drawn_tick);
/// The rows above the typing area.
std::uint16_t live_rows_above_typing(const LiveFacts& f);
/// The rows the tail panel takes: 0 to 3.
std::uint16_t preview_line_count(const LiveFacts& f);
/// The last `n` lines of an item's live output.
std::vector<std::string> item_tail_lines(const LiveOutput& output, std::size_t n);
/// The rows the live area wants, never fewer than 6: what lies above the typing
/// area, the typing area, and the menu or the bottom line and status line.
std::uint16_t live_area_wanted_height(const LiveFacts& f);

/// The output tail or the thinking line, from (left, top).
void live_tail_panel_draw(Buffer& buf, std::uint16_t left, std::uint16_t top, const LiveFacts& f, const Theme& theme);
/// Tabs as four spaces, control characters removed. Pure.
std::string clean_line_for_display(std::string_view text);
/// One character as the line shows it: a tab as four spaces, a control
/// character (below U+0020, U+007F to U+009F) as nothing. Pure.
std::string clean_char_for_display(char32_t c);
void goal_line_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f, const Theme& theme);
void plan_rows_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f, const Theme& theme);
/// The helper and attempt rows from `row` down; gives the row after them.
std::uint16_t helper_rows_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f,
                               const Theme& theme);
/// One line per attempt from `row` down, in the attempts' order.
void attempt_lines_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const std::vector<AttemptLine>& attempts,
                        const Theme& theme);

/// The typing area from `row`; gives the number of rows it took.
std::uint16_t typing_area_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f,
                               const Theme& theme);
/// Draws again, in the chips' own look on the typing background, the
/// characters of one drawn typing line that belong to the chip of a pasted
/// text or a picture: `offset` is the line's first byte in the display text
/// the spans count in, `first` the line's first column shown at `x`, `last`
/// the columns it may take. A run of hidden characters keeps the line's look.
void typing_chips_draw(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view line, std::size_t offset,
                       std::size_t first, std::size_t last, const std::vector<ChipSpan>& chips, const Theme& theme);
/// Whether the drawn cursor shows in the typing area.
bool typing_cursor_shown(const LiveFacts& f);
/// Whether a written comment stands in the typing area's place.
bool card_comment_row_shown(const LiveFacts& f);
/// The completion menu from `row`.
void completion_menu_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const CompletionMenu& menu,
                          std::uint16_t window_height, const Theme& theme);

/// The status strip at most `limit` columns wide when it can be: mode, place,
/// model, thinking, context and background, least important dropped first. Pure.
std::string status_strip_text(const LiveFacts& f, std::size_t limit);
/// The hint under queued messages. Pure.
std::string queued_hint_text(const LiveFacts& f);
/// A binding's chords as words, joined by blanks. Pure.
std::string key_chords_words(const std::vector<KeyChord>& binding);
/// The bindings of "send now", the built-in ones first. Pure.
std::vector<std::vector<KeyChord>> action_bindings(const std::vector<std::vector<KeyChord>>& bindings);
/// The first binding of "send now" the terminal can deliver, in words. Pure.
std::optional<std::string> action_key_words(const std::vector<std::vector<KeyChord>>& bindings, bool extended_keys);
/// "send now"'s built-in bindings: ctrl+enter, then ctrl+x ctrl+s.
std::vector<std::vector<KeyChord>> send_now_default_bindings();

}  // namespace tovrin::tui
