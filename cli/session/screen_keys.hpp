// What a key does in the session: the order in which the parts of the screen
// see it (a card or question that waits, the person's key bindings, the
// typing area's editing), the bookkeeping after it (undo, the text put
// aside), and bracketed pastes and the editor's text put into the typing
// area. Commands for the worker and the screen's own actions go to the
// state's outbox, the full screen's action list.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// One key press (repeats count as presses, releases do nothing); its
/// command, if any, is also queued in the outbox.
std::optional<SessionCommand> session_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms);
/// The typing state's part of a key: bursts, suspend, what waits, Ctrl's
/// fixed keys, the bindings, Enter, Esc and the plain editing keys.
std::optional<SessionCommand> typing_state_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms);
/// The keys view as a transcript entry, for "?" on an empty typing area, /help
/// and /keys.
void keys_help_push(SessionState& state);
/// keys.json read again (or first) from `path`: the bindings replace the
/// session's, and a note says how many bindings couldn't be used.
void key_bindings_reload(SessionState& state, std::optional<std::string> path, bool reports_modified_enter);

}  // namespace tovrin::tui::rozadu
