// The start and the end of a full-screen session around its loop: the fatal-
// error hooks, raw mode, the probe, keyboard enhancement, bracketed paste and
// focus reports, the saved title, the inline viewport; and on every way out the
// viewport left where the shell goes on, every mode given back, the title
// restored, a progress report cleared and the parting line printed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/term/term_probe.hpp"
#include "cli/tui/live/window_title.hpp"

namespace tovrin::tui {

/// What the loop gets: the drawing terminal (which it may replace with
/// `live_area_recreate`), the terminal for input, the probe, the screen notes
/// and the parting line to print after the restore.
struct ScreenParts {
  InlineTerminal& term;
  TtyTerminal& tty;
  ProbeResult probe;
  ScreenNotes& notes;
  std::optional<std::string>& parting;
};
using ScreenLoop = std::function<Status(ScreenParts& parts)>;

/// The viewport's height when a session starts.
inline constexpr std::uint16_t kLiveAreaStartHeight = 6;

/// Runs one full-screen session around `loop`, on standard input and output.
/// SIGWINCH reaches the loop as a `ResizeEvent`; with `quit_signals`, SIGTERM
/// and SIGHUP as a `QuitSignalEvent`, which the loop must end on as with /quit
/// (without, they are the caller's, who may post the event with
/// `quit_signal_post`). `notes` are the screen notes at the start
/// (`set_terminal_title`). Gives the loop's result, or the terminal error that
/// kept it from starting; what the loop throws goes on to the caller once the
/// terminal is given back (the parting line is not printed then).
Status screen_full_start(const ScreenLoop& loop, ScreenNotes notes, bool quit_signals = true);

}  // namespace tovrin::tui
