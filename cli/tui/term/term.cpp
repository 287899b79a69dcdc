// Raw mode, the session's terminal modes and their restore on every way out.
#include "cli/tui/term/term.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/text.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

namespace {

// The modes found by the first raw_mode_enable, read by the signal-safe restore.
termios g_term_saved{};
std::atomic<bool> g_term_saved_valid{false};
std::atomic<bool> g_fatal_cleanup_done{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kFatalSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
struct sigaction g_term_old_actions[kFatalSignalCount];
std::atomic<bool> g_fatal_hooks_installed{false};
std::terminate_handler g_term_old_terminate = nullptr;

// write(2) until done; for the signal handler, so no allocation and no errno kept.
void raw_write(std::string_view bytes) noexcept {
  const int saved = errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  errno = saved;
}

// "\e]9;4;0;0\a" as tmux's pass-through needs it, without allocating.
void write_no_progress(bool in_tmux) noexcept {
  if (in_tmux) raw_write("\x1bPtmux;\x1b\x1b]9;4;0;0\x07\x1b\\");
  else raw_write(kProgressNone);
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

void on_fatal_signal(int sig) {
  fatal_error_cleanup_hook();
  for (std::size_t i = 0; i < kFatalSignalCount; ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_term_old_actions[i], nullptr);
  }
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  fatal_error_cleanup_hook();
  if (g_term_old_terminate != nullptr) g_term_old_terminate();
  std::abort();
}

// The leading numeric pieces of a version, at most three; a piece of digits
// past 64 bits reads as no number.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (int piece = 0; piece < 3 && start <= text.size(); ++piece) {
    const std::size_t end = text.find_first_of(".-+", start);
    const std::string_view p = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) break;
    std::uint64_t value = 0;
    const auto [at, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || at != p.data() + p.size()) break;
    parts.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool env_word_is_off(const char* name) {
  const std::optional<std::string> v = env_utf8(name);
  return v && ascii_lower(*v) == "off";
}

bool env_word_is_off_trimmed(const char* name) {
  const std::optional<std::string> v = env_utf8(name);
  return v && ascii_lower(trim_white_space(*v)) == "off";
}

bool motion_allowed() { return !env_word_is_off("TOVRIN_MOTION"); }

bool version_at_least(const std::optional<std::string>& version, unsigned major, unsigned minor, unsigned patch) {
  if (!version) return false;
  std::vector<std::uint64_t> parts = version_parts(*version);
  if (parts.size() < 2) return false;
  if (parts.size() == 2) parts.push_back(0);
  const std::uint64_t want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != want[i]) return parts[i] > want[i];
  }
  return true;
}

bool progress_supported() {
  if (const std::optional<std::string> v = env_utf8("TOVRIN_PROGRESS")) {
    const std::string word = ascii_lower(trim_white_space(*v));
    if (word == "on") return true;
    if (word == "off") return false;
  }
  const std::optional<std::string> program = env_utf8("TERM_PROGRAM");
  const std::optional<std::string> program_version = env_utf8("TERM_PROGRAM_VERSION");
  if (program == "iTerm.app") return version_at_least(program_version, 3, 6, 6);
  if (program == "ghostty") return version_at_least(program_version, 1, 2, 0);
  if (env_utf8("LC_TERMINAL") == "iTerm2") return version_at_least(env_utf8("LC_TERMINAL_VERSION"), 3, 6, 6);
  const std::optional<std::string> wt = env_utf8("WT_SESSION");
  return wt && !wt->empty();
}

ProgressSettings progress_settings() {
  const std::optional<std::string> tmux = env_utf8("TMUX");
  return ProgressSettings{progress_supported(), tmux && !tmux->empty()};
}

std::string terminal_progress_report(std::string_view payload, bool in_tmux) {
  if (!in_tmux) return std::string(payload);
  std::string out = "\x1bPtmux;";
  for (char c : payload) {
    out.push_back(c);
    if (c == '\x1b') out.push_back(c);
  }
  out += "\x1b\\";
  return out;
}

std::string qr_line_paint(std::string_view line, bool use_256) {
  std::string out = use_256 ? "\x1b[38;5;23m\x1b[48;5;255m" : "\x1b[38;2;20;50;79m\x1b[48;2;243;246;247m";
  out.append(line);
  out += "\x1b[0m";
  return out;
}

TerminalFlags& terminal_flags() {
  static TerminalFlags flags;
  return flags;
}

Status fd_write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("writing to the terminal");
    if (n == 0) return fail("writing to the terminal: nothing was written");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status terminal_write(std::string_view bytes) { return fd_write_all(STDOUT_FILENO, bytes); }

Status raw_mode_enable() {
  termios now{};
  if (::tcgetattr(STDIN_FILENO, &now) != 0) return fail_errno("enabling raw mode");
  if (!g_term_saved_valid.load()) {
    g_term_saved = now;
    g_term_saved_valid.store(true);
  }
  termios raw = now;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return fail_errno("enabling raw mode");
  return {};
}

void raw_mode_disable() {
  if (!g_term_saved_valid.load()) return;
  const int saved = errno;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &g_term_saved);
  errno = saved;
}

void terminal_restore() {
  raw_mode_disable();
  if (terminal_flags().keyboard_flags_pushed.load()) raw_write(kKeyboardFlagsPop);
  raw_write(kModesOff);
}

Status keyboard_flags_push_again() {
  if (!terminal_flags().keyboard_flags_pushed.load()) return {};
  return terminal_write(kKeyboardFlagsPush);
}

Status terminal_modes_reenter() {
  TOVRIN_TRY_STATUS(raw_mode_enable());
  TOVRIN_TRY_STATUS(terminal_write(kModesOn));
  return keyboard_flags_push_again();
}

void mouse_reporting_set(bool on) {
  if (env_word_is_off("TOVRIN_MOUSE")) return;
  (void)terminal_write(on ? kMouseOn : kMouseOff);
}

void title_give_back() {
  if (terminal_flags().title_saved.exchange(false)) raw_write(kTitleGiveBack);
}

void progress_clear() {
  if (terminal_flags().progress_shown.exchange(false)) write_no_progress(terminal_flags().progress_in_tmux.load());
}

void full_screen_give_back() noexcept {
  if (!terminal_flags().full_screen_on.exchange(false)) return;
  raw_write(kMouseOff);
  raw_write("\x1b]111\x07");
  // The page colour the home set is gone from the terminal: what is drawn next
  // (a code session or the tree after the home) paints its own background again.
  background_confirmed_set(false);
  raw_write("\x1b[?1049l");
}

void fatal_error_cleanup_hook() noexcept {
  if (g_fatal_cleanup_done.exchange(true)) return;
  // The mouse off and the background given back before raw mode is left, so
  // a mouse report arriving in between is never echoed onto the screen; the
  // alternate screen is left last, after the keyboard flags pushed on it.
  if (terminal_flags().full_screen_on.load()) {
    raw_write(kMouseOff);
    raw_write("\x1b]111\x07");
  }
  terminal_restore();
  full_screen_give_back();
  title_give_back();
  progress_clear();
}

void fatal_cleanup_rearm() { g_fatal_cleanup_done.store(false); }

void fatal_hooks_install() {
  if (g_fatal_hooks_installed.exchange(true)) return;
  fatal_cleanup_rearm();
  g_term_old_terminate = std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (std::size_t i = 0; i < kFatalSignalCount; ++i) ::sigaction(kFatalSignals[i], &action, &g_term_old_actions[i]);
}

void fatal_hooks_remove() {
  if (!g_fatal_hooks_installed.exchange(false)) return;
  for (std::size_t i = 0; i < kFatalSignalCount; ++i) ::sigaction(kFatalSignals[i], &g_term_old_actions[i], nullptr);
  std::set_terminate(g_term_old_terminate);
  g_term_old_terminate = nullptr;
}

}  // namespace tovrin::tui
