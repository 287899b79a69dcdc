// The real terminal: writes, size, cursor position and input events.
#include "cli/tui/term/term_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

#include "cli/tui/term/term.hpp"

namespace tovrin::tui {

namespace {

// The self-pipe the watched signals write their number into. Its write end is
// closed, and posts from other threads are made, under the lock (a signal
// handler only reads the atomic), so a post never writes to a reused number.
std::atomic<int> g_signal_pipe_write{-1};
std::mutex g_signal_pipe_lock;
int g_signal_pipe_read = -1;
constexpr int kWatchedSignals[] = {SIGWINCH, SIGTERM, SIGHUP};
struct sigaction g_input_old_actions[3];
bool g_input_replaced[3] = {false, false, false};

// Bytes of a sequence cut off at the end of a read wait this long for the rest.
constexpr std::chrono::milliseconds kSequenceRest{25};
constexpr std::chrono::milliseconds kCursorReplyLimit{2000};

void on_watched_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<TermSize> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail_errno("reading the terminal's size");
  if (ws.ws_col == 0 || ws.ws_row == 0) return fail("reading the terminal's size: it says it has no size");
  return TermSize{ws.ws_col, ws.ws_row};
}

bool quit_signal_post(int signal) {
  std::lock_guard<std::mutex> guard(g_signal_pipe_lock);
  const int fd = g_signal_pipe_write.load();
  if (fd < 0) return false;
  const unsigned char b = static_cast<unsigned char>(signal);
  return ::write(fd, &b, 1) == 1;
}

TtyTerminal::TtyTerminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

TtyTerminal::~TtyTerminal() {
  if (!watching_) return;
  for (std::size_t i = 0; i < 3; ++i) {
    if (g_input_replaced[i]) ::sigaction(kWatchedSignals[i], &g_input_old_actions[i], nullptr);
    g_input_replaced[i] = false;
  }
  {
    std::lock_guard<std::mutex> guard(g_signal_pipe_lock);
    const int w = g_signal_pipe_write.exchange(-1);
    if (w >= 0) ::close(w);
  }
  if (g_signal_pipe_read >= 0) ::close(g_signal_pipe_read);
  g_signal_pipe_read = -1;
}

Status TtyTerminal::watch_signals(bool quit_signals) {
  if (watching_) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno("watching the terminal's signals");
  g_signal_pipe_read = fds[0];
  {
    std::lock_guard<std::mutex> guard(g_signal_pipe_lock);
    g_signal_pipe_write.store(fds[1]);
  }
  struct sigaction action {};
  action.sa_handler = on_watched_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < 3; ++i) {
    if (kWatchedSignals[i] != SIGWINCH && !quit_signals) continue;
    ::sigaction(kWatchedSignals[i], &action, &g_input_old_actions[i]);
    g_input_replaced[i] = true;
  }
  watching_ = true;
  return {};
}

void TtyTerminal::write(std::string_view bytes) { out_.append(bytes); }

Status TtyTerminal::flush() {
  if (out_.empty()) return {};
  const Status st = fd_write_all(out_fd_, out_);
  out_.clear();
  return st;
}

Result<TermSize> TtyTerminal::size() { return terminal_size(out_fd_); }

void TtyTerminal::take_signals() {
  if (g_signal_pipe_read < 0) return;
  unsigned char sigs[64];
  for (;;) {
    const ssize_t n = ::read(g_signal_pipe_read, sigs, sizeof sigs);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (sigs[i] == SIGWINCH) {
        if (pending_.empty() || !std::holds_alternative<ResizeEvent>(pending_.back())) pending_.push_back(ResizeEvent{});
      } else {
        pending_.push_back(QuitSignalEvent{sigs[i]});
      }
    }
  }
}

Result<bool> TtyTerminal::wait_readable(std::chrono::milliseconds timeout, int wake_fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd pfds[3] = {{in_fd_, POLLIN, 0}, {g_signal_pipe_read, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Descriptors left out are negative, which poll() passes over.
    const nfds_t n = 3;
    // Rounded up: a wait cut short by the rounding would wake before what it waits for is due
    // (a held key would then wait a whole second round).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    const int r = ::poll(pfds, n, wait);
    if (r < 0 && errno == EINTR) {
      take_signals();
      if (!pending_.empty()) return true;
      continue;
    }
    if (r < 0) return fail_errno("reading the terminal");
    if (r == 0) return false;
    if (g_signal_pipe_read >= 0 && (pfds[1].revents & POLLIN)) take_signals();
    if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
    if (!pending_.empty()) return true;
    if (wake_fd >= 0 && (pfds[2].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  }
}

Status TtyTerminal::read_some() {
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(in_fd_, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("reading the terminal");
    if (n == 0) return fail("reading the terminal: its input ended");
    decoder_.feed(std::string_view(piece, static_cast<std::size_t>(n)));
    return {};
  }
}

Result<std::optional<TermEvent>> TtyTerminal::read_event(std::chrono::milliseconds timeout) {
  return read_event(timeout, -1);
}

Result<std::optional<TermEvent>> TtyTerminal::read_event(std::chrono::milliseconds timeout, int wake_fd) {
  if (!pending_.empty()) {
    TermEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }
  if (std::optional<TermEvent> e = decoder_.next()) return e;
  // A sequence's start read with an earlier key waits only for its rest, which
  // wake-ups (a frame each while an answer streams) must not hold back.
  if (wake_fd >= 0 && decoder_.has_partial()) {
    timeout = std::min(timeout, kSequenceRest);
    wake_fd = -1;
  }
  const bool ready = TOVRIN_TRY(wait_readable(timeout, wake_fd));
  if (!pending_.empty()) return read_event(std::chrono::milliseconds(0));
  if (!ready) {
    if (!decoder_.has_partial()) return std::optional<TermEvent>{};
    decoder_.flush_pending();
    return decoder_.next();
  }
  TOVRIN_TRY_STATUS(read_some());
  if (std::optional<TermEvent> e = decoder_.next()) return e;
  // A sequence cut off by the read: give the rest a moment, then take what is there.
  if (decoder_.has_partial()) {
    const bool more = TOVRIN_TRY(wait_readable(kSequenceRest));
    if (more && pending_.empty()) TOVRIN_TRY_STATUS(read_some());
    if (std::optional<TermEvent> e = decoder_.next()) return e;
    if (!pending_.empty()) return read_event(std::chrono::milliseconds(0));
    decoder_.flush_pending();
    return decoder_.next();
  }
  return std::optional<TermEvent>{};
}

Result<TermPos> TtyTerminal::cursor_position() {
  write("\x1b[6n");
  TOVRIN_TRY_STATUS(flush());
  decoder_.expect_cursor_reply(true);
  const auto deadline = std::chrono::steady_clock::now() + kCursorReplyLimit;
  Result<TermPos> answer = fail("the terminal didn't say where its cursor is");
  for (;;) {
    while (std::optional<TermEvent> e = decoder_.next()) {
      if (const auto* pos = std::get_if<CursorPositionEvent>(&*e)) {
        decoder_.expect_cursor_reply(false);
        return TermPos{pos->row, pos->column};
      }
      pending_.push_back(std::move(*e));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Result<bool> ready = wait_readable(left);
    if (!ready) {
      answer = std::unexpected(std::move(ready).error());
      break;
    }
    if (!*ready) continue;
    pollfd pfd{in_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) continue;  // only a signal woke the wait
    if (Status st = read_some(); !st) {
      answer = std::unexpected(std::move(st).error());
      break;
    }
  }
  decoder_.expect_cursor_reply(false);
  return answer;
}

}  // namespace tovrin::tui
