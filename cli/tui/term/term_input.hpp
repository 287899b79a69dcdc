// The session's terminal on its standard input and output: buffered writes,
// the window's size, the cursor-position question, and input read as events
// with a time-out, woken also by a resize or a signal to end.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui {

/// The real terminal. One thread (the screen thread) uses it.
class TtyTerminal final : public TerminalBackend {
 public:
  explicit TtyTerminal(int in_fd = 0, int out_fd = 1);
  ~TtyTerminal() override;
  TtyTerminal(const TtyTerminal&) = delete;
  TtyTerminal& operator=(const TtyTerminal&) = delete;

  void write(std::string_view bytes) override;
  Status flush() override;
  Result<TermSize> size() override;
  /// Writes "\e[6n" and reads until the reply comes (at most 2 s); events read
  /// meanwhile wait for `read_event`.
  Result<TermPos> cursor_position() override;

  /// The next event within `timeout`, or nothing when none came. An error when
  /// the terminal's input ended or failed.
  Result<std::optional<TermEvent>> read_event(std::chrono::milliseconds timeout);
  /// The same, also ending the wait (with nothing) once `wake_fd` is readable;
  /// the caller clears it. A negative `wake_fd` is not watched. A sequence's
  /// start already read (a lone Esc) waits only for its rest, never woken.
  Result<std::optional<TermEvent>> read_event(std::chrono::milliseconds timeout, int wake_fd);

  /// Watches SIGWINCH (a `ResizeEvent`) and, with `quit_signals`, SIGTERM and
  /// SIGHUP (a `QuitSignalEvent`) for this terminal's reads; the handlers they
  /// replaced come back when the terminal goes. One terminal at a time.
  Status watch_signals(bool quit_signals);

 private:
  // Waits for input or a watched signal; true when something came.
  // With `wake_fd`, also ends (false) once that is readable.
  Result<bool> wait_readable(std::chrono::milliseconds timeout, int wake_fd = -1);
  Status read_some();
  void take_signals();

  int in_fd_, out_fd_;
  std::string out_;
  KeyDecoder decoder_;
  std::deque<TermEvent> pending_;
  bool watching_ = false;
};

/// The window's size of the terminal on `fd`.
Result<TermSize> terminal_size(int fd = 1);

/// Wakes the terminal that watches signals with a `QuitSignalEvent` for
/// `signal`, as if the signal had reached its own handler: for a program whose
/// own listener owns the signals that end a session. Any thread. False when no
/// terminal watches.
bool quit_signal_post(int signal);

}  // namespace tovrin::tui
