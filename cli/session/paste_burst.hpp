// Pastes that arrive as keys: terminals and ways of pasting without bracketed
// paste send the text as a fast stream of ordinary key presses, a line end as
// Enter and a tab as Tab. Keys that follow each other within 8 ms are gathered
// instead of typed, and when they stop the whole text goes into the typing
// area as one paste (folded when long, one undo step). For 120 ms after the
// last key of such a burst an Enter still makes a new line instead of sending.
// Only the full-screen loop uses this; every time is in milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// Keys this close together are taken for a paste.
inline constexpr std::uint64_t kBurstKeyGapMs = 8;
/// How long after a burst's last key an Enter still makes a new line.
inline constexpr std::uint64_t kBurstEnterWindowMs = 120;
/// The full-screen loop's wait while a burst is open: long enough that a held
/// key is let through at the first wake.
inline constexpr std::uint64_t kBurstPollMs = 9;

/// One session's burst, owned by the full-screen loop.
struct PasteBurst {
  std::optional<std::uint64_t> last_key_ms;
  std::optional<std::uint64_t> window_until_ms;  // the end of the Enter window
  std::string buffer;
  std::optional<char32_t> pending_char;  // held back to see whether a burst follows
  std::uint64_t pending_ms = 0;
  std::uint8_t pending_mods = 0;  // Shift, when the held key had it
  std::uint16_t fast_keys = 0;  // keys in a row each within 8 ms of the one before
  bool collecting = false;

  /// Nothing gathered, nothing held.
  bool idle() const { return !collecting && buffer.empty() && !pending_char; }
  /// Forgets the timing and anything held (not the buffer).
  void reset();
};

/// Every key press of the full-screen session: gathered into the burst, or
/// handed to `session_key` (whose commands are also queued in the outbox, as
/// ever). Gives the commands of the keys handled, in order; none when the key
/// went into the burst.
std::vector<SessionCommand> paste_burst_key(PasteBurst& burst, SessionState& state, const KeyEvent& key,
                                            std::uint64_t now);
/// Ends the burst once it has been quiet for more than 8 ms: gathered text
/// goes in as one paste; a lone held key is let through as an ordinary key.
std::vector<SessionCommand> paste_burst_flush(PasteBurst& burst, SessionState& state, std::uint64_t now);
/// Ends whatever the burst holds at once (before a bracketed paste, or a key
/// that isn't gathered).
std::vector<SessionCommand> paste_burst_take(PasteBurst& burst, SessionState& state, std::uint64_t now);
/// Whether the `count` characters just typed before the cursor were really the
/// start of a paste: then they leave the typing area for the burst.
bool paste_burst_start(PasteBurst& burst, SessionState& state, std::size_t count, std::uint64_t now);

void paste_burst_push_char(PasteBurst& burst, char32_t c, std::uint64_t now);
void paste_burst_push_text(PasteBurst& burst, std::string_view text, std::uint64_t now);
/// A line end, a tab or a control character joins a burst; false, with
/// nothing added, when the burst is idle.
bool paste_burst_push_control(PasteBurst& burst, char byte, std::uint64_t now);

}  // namespace tovrin::tui::rozadu
