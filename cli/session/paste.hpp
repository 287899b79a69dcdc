// Text that arrives in the typing area all at once (a bracketed paste, the
// editor's text): a long paste folded into one placeholder the typing area
// shows as a chip ("[pasted 240 lines]"), runs of hidden characters of a short
// one kept as one placeholder each, and both expanded again when the message
// is sent: in full for the model, as chips for the transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/live/live_state.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui::rozadu {

inline constexpr std::uint32_t kPastePlaceholdersMax = 65'534;  // U+100000 to U+10FFFD

/// The entry number of a placeholder character, or none for any other.
std::optional<std::uint32_t> paste_placeholder_number(char32_t c);
/// The placeholder character of an entry number, as UTF-8.
std::string paste_placeholder_text(std::uint32_t number);
/// Stores an entry under the next number; none when the numbers are used up.
std::optional<std::uint32_t> paste_table_add(SessionState& state, PasteEntry entry);
/// Tab beside a folded paste: the paste's text stands in the typing area in
/// place of its chip (the one before the cursor first); one undo step. Gives
/// the opened paste's line count; none when no folded paste is beside the
/// cursor (a picture or a hidden run there is passed over).
std::optional<std::size_t> paste_open_at_cursor(SessionState& state);

/// "\r\n" and then every lone "\r" made "\n".
std::string paste_line_ends_normalised(std::string_view text);
/// A pasted text put in at the cursor: folded when it has more than 1,000
/// characters or more than 10 lines; one undo step.
void paste_event_apply(SessionState& state, std::string_view text, std::uint64_t now_ms);
/// The text with each run of hidden characters a placeholder.
std::string hidden_runs_to_placeholders(SessionState& state, std::string_view text);
PastedText pasted_text_record(std::string text);
/// Drops the entries no text of the session holds any more.
void paste_table_prune(SessionState& state);
void placeholder_numbers_in(std::string_view text, std::set<std::uint32_t>& numbers);
/// The text for the model (pastes in full, hidden runs as their labels) and
/// the text for the transcript (pastes as their chips).
std::pair<std::string, std::string> typing_text_expand(const SessionState& state, std::string_view text);
/// The message the typing area would send now, or "" for a command.
std::string typing_draft_text(const SessionState& state);
/// The whole typing area replaced (the editor's text): hidden runs become
/// placeholders, nothing is folded; one undo step.
void typing_area_set_text(SessionState& state, std::string_view text);

/// "[pasted 11 lines]", "[pasted 1,500 characters · 2 invisible characters]".
std::string pasted_text_chip(const PastedText& entry);
/// The typing area as shown: placeholders as their chips.
TypingDisplay typing_text_for_display(const SessionState& state);
/// The note under the typing area about its pastes, or nothing.
std::optional<StyledSpan> typing_area_note(const SessionState& state, std::size_t limit);
/// The first text and as many of the rest, in order, as fit in `limit` columns.
std::string join_while_fits(const std::vector<std::string>& texts, std::size_t limit);

}  // namespace tovrin::tui::rozadu
