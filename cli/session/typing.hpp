// The typing area's editing: the cursor and its motions, deleting, the cut
// buffer and pasting it back, undo, putting a text aside, earlier lines with
// Up and Down, the mode, and what each bound key does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// The cursor as a byte index: the stored one clamped to the text and walked
/// back to a character's start; the end when none is stored.
std::size_t typing_cursor_at(const SessionState& state);
/// Stores the cursor, as none when it is at the end.
void typing_cursor_set(SessionState& state, std::size_t at);

void typing_insert(SessionState& state, std::string_view text);
void typing_delete_back(SessionState& state);
void typing_delete_forward(SessionState& state);
/// The index after the previous line end (or 0), and of the next line end
/// (or the text's length), from the cursor.
std::size_t typing_line_start(const SessionState& state);
std::size_t typing_line_end(const SessionState& state);
/// Word motions; separators are white space, "." and "/".
std::size_t word_start_before(std::string_view text, std::size_t at);
std::size_t word_end_after(std::string_view text, std::size_t at);
/// The same column (in characters) on the line above or below; false, with
/// nothing moved, on the first line (up) or the last (down).
bool typing_line_move(SessionState& state, bool up);

enum class CutDirection : std::uint8_t { Backward, Forward };
/// Cuts [start, end): cuts on consecutive keys gather in one buffer.
void typing_cut(SessionState& state, std::size_t start, std::size_t end, CutDirection direction);

/// A bound key's action on the typing area.
std::optional<SessionCommand> typing_area_key(SessionState& state, KeyAction action, std::uint64_t now_ms);
/// The session's mode changed (0 plan, 1 ask, 2 go): the notice says so and
/// the worker is told; go without a sandbox is refused.
std::optional<SessionCommand> session_set_mode(SessionState& state, std::uint8_t mode);
/// After a key changed the text: the undo snapshot (a word and the blanks after
/// it are one step), and the text put aside brought back after a send.
void typing_before_edit(SessionState& state, TypingSnapshot before, std::optional<char32_t> typed);
/// Up and Down past the first and last lines: earlier lines, or the newest
/// waiting message taken back.
std::optional<SessionCommand> typing_history_older(SessionState& state);
void typing_history_newer(SessionState& state);
/// Ctrl+R: a search of the earlier lines sent begins, newest first.
void message_search_start(SessionState& state);
/// Looks through the lines older than `below` for the search's words.
void message_search_step(SessionState& state, std::size_t below);
/// A key while the search runs: true when the search took it, false when
/// the search ended and the key is to be handled as usual.
bool message_search_key(SessionState& state, const KeyEvent& key);

/// Adds a sent line to the earlier lines and ends browsing; with a history
/// file, also to the file (a JSON string a line, sealed when a sealing key is
/// set; file 0600 in a 0700 folder; a failure is ignored). Blocking.
void input_history_add(SessionState& state, std::string text);
/// The last 500 earlier inputs of the history file, oldest first: lines that
/// don't open or aren't a JSON string are passed over; an unreadable file
/// gives none. Blocking.
std::vector<std::string> earlier_inputs_load(const std::string& path,
                                             const std::function<std::optional<std::string>(std::string_view)>& open);

}  // namespace tovrin::tui::rozadu
