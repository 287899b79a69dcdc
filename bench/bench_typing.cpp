// Typing in the session. Pastes in the typing area: a paste of 0.5, 5 and
// 50 MB folded into one placeholder, expanded for the model and pruned again.
// Goal: 5 MB under 100 ms, and the time growing no faster than the size.
// Keys on a pseudo-terminal: the full-screen loop runs in a child on a pty
// and this program types as a person would; a lone printable key (held 8 ms
// in case a paste follows, the loop waking every 9 ms meanwhile) is drawn
// within 20 ms at p99, shown beside an unheld Backspace. Exits 1 when a goal
// is missed.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/session/completion_menu.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/screen_loop.hpp"
#include "bench/screen_child.hpp"

namespace {

namespace rz = tovrin::tui::rozadu;
using BenchClock = std::chrono::steady_clock;

// Lines of text with a hidden character now and then, as a log pasted whole.
std::string bench_paste_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  std::size_t n = 0;
  while (out.size() < bytes) {
    out += "2026-12-18 06:00:00 INFO worker " + std::to_string(n) + " took the next job from the queue";
    if (n % 97 == 0) out += "\u200B";
    out += "\r\n";
    ++n;
  }
  return out;
}

double bench_paste_ms(const std::string& text) {
  rz::SessionState state = rz::session_state_new("proj", "your server lab", "stub-model", {}, false);
  state.typing_text = "look at this: ";
  const auto start = BenchClock::now();
  rz::paste_event_apply(state, text, 1);
  const auto [model, shown] = rz::typing_text_expand(state, state.typing_text);
  state.typing_text.clear();
  state.typing_undo.clear();
  rz::paste_table_prune(state);
  const double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
  if (model.size() < text.size() / 2 || shown.size() > 200 || !state.paste_table.empty()) std::printf("typing: wrong result\n");
  return ms;
}

// "@main" typed a key at a time over 20,000 kept paths: each key is handled
// and the menu made for the new text, as the screen draws it. Goal: each
// menu under 5 ms.
int bench_mention_menu() {
  rz::SessionState state = rz::session_state_new("proj", "your server lab", "stub-model", {}, false);
  // No folder to walk: the keys filter the kept list alone, and no walk replaces it meanwhile.
  state.project_folder.clear();
  state.project_files = std::make_shared<rz::ProjectFileList>();
  std::vector<rz::ProjectFile> files;
  static const char* kFolders[] = {"src", "src/net", "lib/util", "tests/unit", "docs", "crates/core/src", "vendor/x"};
  static const char* kNames[] = {"main", "mod", "lib", "domain", "maintain", "reader", "writer", "Makefile"};
  for (std::size_t i = 0; files.size() < rz::kProjectFilesMax; ++i) {
    const std::string path = std::string(kFolders[i % 7]) + "/" + kNames[(i / 7) % 8] + "_" + std::to_string(i) + ".rs";
    files.push_back(rz::ProjectFile{path, rz::completion_lowered(path)});
  }
  state.project_files->set_files(std::move(files));
  double worst = 0;
  std::size_t rows = 0;
  for (int round = 0; round < 5; ++round) {
    state.typing_text.clear();
    state.typing_cursor.reset();
    for (char32_t c : std::u32string(U"@main")) {
      const auto start = BenchClock::now();
      (void)rz::session_key(state, tovrin::tui::KeyEvent{tovrin::tui::KeyCode::Char, c, 0, 0, tovrin::tui::KeyKind::Press}, 1);
      const std::optional<tovrin::tui::CompletionMenu> menu = rz::complete_slash_command(state);
      const double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
      worst = std::max(worst, ms);
      rows = menu ? menu->items.size() : 0;
    }
  }
  std::printf("typing: \"@main\" over %zu kept paths, the slowest key with its menu %.2f ms, %zu rows (goal under 5 ms)\n",
              rz::kProjectFilesMax, worst, rows);
  if (rows != 50) std::printf("typing: wrong result\n");
  return worst < 5 && rows == 50 ? 0 : 1;
}

// In the child, on the pseudo-terminal: the full-screen loop of an idle
// session with no worker behind it, until /quit.
[[noreturn]] void bench_key_child() {
  bench_screen_child::Session s = bench_screen_child::session();
  const tovrin::Status st = rz::screen_full_session(s.handle, s.launch, s.io, tovrin::tui::ScreenNotes{});
  std::_Exit(st ? 0 : 1);
}

// The terminal's side of the pty: what the child wrote since the last call
// (waiting up to `wait_ms` for the first bytes), answering its questions.
struct BenchTerminal {
  int master = -1;
  std::string read_some(int wait_ms) {
    std::string got;
    char buf[65536];
    pollfd pfd{master, POLLIN, 0};
    while (::poll(&pfd, 1, got.empty() ? wait_ms : 0) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer;
    for (std::size_t at = got.find("\x1b[6n"); at != std::string::npos; at = got.find("\x1b[6n", at + 4))
      answer += "\x1b[40;1R";
    for (std::size_t at = got.find("\x1b[c"); at != std::string::npos; at = got.find("\x1b[c", at + 3))
      answer += "\x1b[?62;22c";
    if (!answer.empty()) send(answer);
    return got;
  }
  void send(std::string_view bytes) const { (void)!::write(master, bytes.data(), bytes.size()); }
  // Milliseconds from sending `key` until the child writes something that
  // holds `shown` (anything, when empty); negative when it never does.
  double drawn_after(std::string_view key, std::string_view shown) {
    const auto start = BenchClock::now();
    send(key);
    std::string seen;
    while (BenchClock::now() - start < std::chrono::seconds(2)) {
      seen += read_some(50);
      if (!seen.empty() && (shown.empty() || seen.find(shown) != std::string::npos))
        return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
    }
    return -1;
  }
};

double bench_median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double bench_p99(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

// A lone key and a Backspace, 200 times each, on a 120×40 pty.
int bench_keys_on_pty() {
  int master = -1;
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return 1;
  if (child == 0) bench_key_child();
  BenchTerminal term{master};
  // The session starts: its questions answered, its first frame drawn.
  std::string start;
  for (int i = 0; i < 100 && start.find("type a task") == std::string::npos; ++i) start += term.read_some(50);
  std::vector<double> key_ms, backspace_ms;
  bool lost = start.find("type a task") == std::string::npos;
  for (int i = 0; i < 200 && !lost; ++i) {
    const double k = term.drawn_after("Z", "Z");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)term.read_some(0);
    const double b = term.drawn_after("\x7f", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)term.read_some(0);
    if (k < 0 || b < 0) lost = true;
    key_ms.push_back(k);
    backspace_ms.push_back(b);
  }
  term.send("/quit");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  term.send("\r");
  int child_status = 0;
  for (int i = 0; i < 100 && ::waitpid(child, &child_status, WNOHANG) != child; ++i) (void)term.read_some(50);
  if (::waitpid(child, &child_status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &child_status, 0);
  }
  ::close(master);
  if (lost) {
    std::printf("typing: a key on the pseudo-terminal was never drawn\n");
    return 1;
  }
  const double key_p99 = bench_p99(key_ms), backspace_p99 = bench_p99(backspace_ms);
  std::printf("typing: a lone key drawn in %.1f ms at p99, median %.1f ms (goal under 20 ms at p99)\n", key_p99,
              bench_median(key_ms));
  std::printf("typing: an unheld Backspace drawn in %.1f ms at p99, median %.1f ms\n", backspace_p99,
              bench_median(backspace_ms));
  return key_p99 < 20 ? 0 : 1;
}

}  // namespace

int main() {
  int status = bench_keys_on_pty();
  double per_mb[3] = {};
  const double sizes_mb[3] = {0.5, 5, 50};
  for (int i = 0; i < 3; ++i) {
    const std::string text = bench_paste_text(static_cast<std::size_t>(sizes_mb[i] * 1024 * 1024));
    double best = 1e9;
    for (int round = 0; round < 3; ++round) best = std::min(best, bench_paste_ms(text));
    per_mb[i] = best / sizes_mb[i];
    std::printf("typing: a %.1f MB paste folded, expanded and pruned in %.1f ms (%.1f ms a MB)%s\n", sizes_mb[i], best,
                per_mb[i], i == 1 ? " (goal under 100 ms)" : "");
    if (i == 1 && best >= 100) status = 1;
  }
  // Linear: a MB costs about the same at 50 MB as at 0.5 MB.
  std::printf("typing: 50 MB costs %.2f times as much a MB as 0.5 MB (goal at most 2)\n", per_mb[2] / per_mb[0]);
  if (per_mb[2] > 2 * per_mb[0]) status = 1;
  if (bench_mention_menu() != 0) status = 1;
  return status;
}
