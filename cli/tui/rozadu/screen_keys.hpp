// What a key does on the full screen until the typing keys come (the least
// set): characters and Backspace edit the typing area at its end; Enter
// handles the area's text as line mode handles a typed line (a message, a
// slash command, or the answer to what waits); Esc stops (a waiting card is
// answered stop); Ctrl+C empties the area, stops the work, or leaves; Ctrl+D
// on an empty area leaves; Ctrl+G opens the editor, Ctrl+Z puts the session
// aside, Ctrl+L redraws, Ctrl+T and Ctrl+P ask for the tree and the prompt
// view. Actions and commands go to the state's outbox, the loop's action list.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/tui/rozadu/state.hpp"
#include "cli/tui/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// One key press (repeats count as presses, releases do nothing).
void screen_key_least(SessionState& state, const KeyEvent& key, std::uint64_t now_ms);
/// A bracketed paste added at the typing area's end, its line ends made "\n".
void screen_paste_apply(SessionState& state, std::string_view text);
/// The typing area's whole text replaced by what the editor wrote.
void screen_editor_text_set(SessionState& state, std::string_view text);

}  // namespace tovrin::tui::rozadu
