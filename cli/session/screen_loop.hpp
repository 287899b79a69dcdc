// The full-screen session loop: the session's screen state applied from the
// worker's events, finished transcript entries printed once into the
// terminal's scrollback, the live area redrawn only when something changed,
// one terminal event a pass turned into screen actions, and the actions carried
// out one a pass (the editor, Ctrl+Z, the redraw, what goes to the worker).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/session/line_loop.hpp"
#include "cli/tui/live/term_start.hpp"

namespace tovrin::tui::rozadu {

/// Counts the loop keeps, for the benchmarks and tests.
struct ScreenCounters {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> draws{0};
};

/// What the loop is told besides the worker's handle and the launch.
struct ScreenLoopIo {
  /// Set by whoever owns the signals that end a session; the loop ends at its
  /// next pass as with /quit. The owner also wakes the loop's wait
  /// (`quit_signal_post`, term_input.hpp).
  std::shared_ptr<std::atomic<bool>> quit;
  /// Milliseconds since 1970 (none: the system clock).
  std::function<std::uint64_t()> now_ms;
  std::shared_ptr<ScreenCounters> counters;
  /// How often the worker's changes may be drawn: a display refresh. Tests
  /// make it long to tell a frame drawn at once from one drawn when due.
  std::chrono::milliseconds frame_interval{16};
};

/// The loop, run inside `screen_full_start`. Ends with success on /quit (and on
/// the keys and signals that leave as it does), or with the first terminal
/// error.
Status screen_full_loop(ScreenParts& parts, SessionHandle& handle, const LaunchOptions& launch, const ScreenLoopIo& io);

/// Runs one full-screen session on standard input and output: the terminal's
/// start and every way out (`screen_full_start`) around `screen_full_loop`.
/// The signals that end a session are the caller's to watch; this one
/// watches only the window's size. `notes`: the screen notes at the start.
Status screen_full_session(SessionHandle& handle, const LaunchOptions& launch, const ScreenLoopIo& io,
                           ScreenNotes notes);

/// Whether a session runs full screen: colours are allowed (not plain, TERM
/// not "dumb", NO_COLOR unset or empty) and both standard input and output
/// are terminals (raw keys need one).
bool screen_full_allowed(bool colours_allowed, bool input_is_terminal, bool output_is_terminal);

}  // namespace tovrin::tui::rozadu
