// The desktop notice at a turn's end and when something starts to wait for
// the person: given once per change, written only while the terminal window
// doesn't have the focus and notices are on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/session/state.hpp"
#include "cli/tui/live/window_title.hpp"

namespace tovrin::tui::rozadu {

/// What the notices remember from one pass of the loop to the next.
struct TerminalNotifier {
  std::optional<TurnStage> last_phase;
  std::optional<std::string> last_waiting;
  std::optional<bool> attention_seen = false;  // none: off
  std::size_t turn_began_at = 0;               // the transcript's length when the running turn began
  bool bell = false;  // a notice was due: the bell rings for it unless its desktop notice was written
};

/// The notice's text this pass ("waiting for you, …", "done, 2 files changed,
/// the tests pass", a stop's line), or nothing; the notifier follows the session.
std::optional<std::string> turn_end_notice_text(TerminalNotifier& notifier, const SessionState& state,
                                                const std::optional<std::string>& waiting);

/// The widest line a desktop notification carries, in columns.
inline constexpr std::size_t kNotificationColumns = 160;

/// The terminal's desktop-notification sequence for the text: OSC 9 (style 0,
/// its line after "tovrin code · ") or OSC 777 (style 1, each ";" of its line
/// a ","), wrapped for tmux; empty for any other style. The text becomes one
/// line first: its controls gone, its words joined by single spaces, clipped
/// to 160 columns with "…". Pure.
std::string notification_escape(std::uint8_t style, std::string_view text, bool in_tmux);

/// Once per pass, after the worker's events: the bytes to write (empty for none).
std::string session_turn_end_notice(TerminalNotifier& notifier, const SessionState& state, ScreenNotes& notes);

}  // namespace tovrin::tui::rozadu
