// The live view on a 120 × 40 screen. Two goals: drawing a whole frame (the
// live view into a fresh buffer and the cells that changed written out) takes
// under 1 ms; a frame where only the shown seconds changed writes under 200
// bytes to the terminal. Then the whole full-screen loop in a pseudo-terminal
// (this program answers as the terminal): 10,000 streamed pieces a second give
// at most one draw a display refresh (16 ms: 62.5 a second), and a minute of an
// idle session draws nothing.
// Exits 1 when a goal is missed.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/live/live_view.hpp"
#include "cli/session/screen_loop.hpp"
#include "bench/screen_child.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_input.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::tui;
using Clock = std::chrono::steady_clock;

// A terminal that only counts what it is sent.
class CountingTerminal final : public TerminalBackend {
 public:
  void write(std::string_view bytes) override { pending_ += bytes.size(); }
  Status flush() override {
    total += pending_;
    pending_ = 0;
    return {};
  }
  Result<TermSize> size() override { return TermSize{120, 40}; }
  Result<TermPos> cursor_position() override { return TermPos{39, 0}; }
  std::size_t total = 0;

 private:
  std::size_t pending_ = 0;
};

template <class Work>
double median_ms(int runs, Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work(i);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

LiveFacts busy_session() {
  LiveFacts f;
  f.live_state = LiveState::Working;
  f.ready_label = "tovrin";
  f.place_key = "Dozovo";
  f.model_name = "qwen3-coder-30b";
  f.thinking_level = "medium";
  f.budget_micro = 2'000'000;
  f.spent_micro = 412'345;
  f.context_window = 131'072;
  f.context_used = 48'211;
  f.step = 7;
  f.activity_word = "running cargo test";
  f.activity_start_ms = 0;
  f.helpers = {{1, std::string("look for callers"), "reading src/lib.rs", 3, 12'000},
               {2, std::nullopt, "searching for parse_", 1, 4'000}};
  f.goal = "the tests pass";
  f.plan_rows = {{"done", "read the parser"}, {"now", "change the error type"}, {"next", "run the tests"}};
  f.queued_messages = {"also check the docs", "and the changelog"};
  f.send_now_bindings = send_now_default_bindings();
  f.typing = typing_display_plain("one more thing: keep the old name\nas an alias for a release", std::nullopt);
  f.status_line_text = "main · 3 files changed";
  LiveOutput out;
  out.first = LiveOutput::Output{"$ cargo test\ntest a ... ok\ntest b ... ok\ntest c ... ok\n", true};
  out.first_bytes = 60;
  f.live_output = out;
  f.background_commands = {{"server", "python3 -m http.server 8000"}};
  return f;
}

namespace rz = tovrin::tui::rozadu;

struct LoopFigures {
  double streaming_draws_per_second = 0;
  std::uint64_t streamed = 0;
  std::uint64_t idle_draws = 0;
  double idle_seconds = 0;
  double burst_drawn_ms = -1;  // from a burst's last piece to the frame that shows it
};

// In the child, on the pseudo-terminal: the full-screen loop with a worker
// that streams a reply at `rate` pieces a second for `stream_seconds`, ends the
// turn, and then says nothing for `idle_seconds`.
LoopFigures loop_in_child(double stream_seconds, double idle_seconds, int rate) {
  bench_screen_child::Session s = bench_screen_child::session();
  rz::SessionHandle& handle = s.handle;
  rz::LaunchOptions& launch = s.launch;
  rz::ScreenLoopIo& io = s.io;
  rz::QueueSender<rz::WorkerEvent> event_in = std::move(s.events);
  io.counters = std::make_shared<rz::ScreenCounters>();
  LoopFigures figures;
  std::thread worker([&, events = std::move(event_in)]() mutable {
    using namespace tovrin::agent::events;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    events.send(rz::worker_events::Turn{StepStarted{1, 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    const std::uint64_t draws_before = io.counters->draws.load();
    const auto end = start + std::chrono::duration<double>(stream_seconds);
    auto next = start;
    while (Clock::now() < end) {
      // A millisecond's worth of pieces at a time.
      for (int i = 0; i < rate / 1000; ++i) {
        rz::StreamPiece piece;
        piece.text = "word ";
        events.send(rz::worker_events::Stream{std::move(piece)});
        ++figures.streamed;
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    figures.streaming_draws_per_second = double(io.counters->draws.load() - draws_before) / took;
    // A quiet moment, then a long answer's 4,100 pieces at once: the loop
    // wakes for them and draws them within a refresh, not at its next poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t burst_before = io.counters->draws.load();
    for (int i = 0; i < 4100; ++i) {
      rz::StreamPiece piece;
      piece.text = "a few words ";
      events.send(rz::worker_events::Stream{std::move(piece)});
    }
    const auto burst_sent = Clock::now();
    while (io.counters->draws.load() == burst_before && Clock::now() - burst_sent < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (io.counters->draws.load() != burst_before)
      figures.burst_drawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - burst_sent).count();
    events.send(rz::worker_events::Turn{Text{"the answer"}});
    TaskDone done;
    done.outcome = "done";
    events.send(rz::worker_events::Turn{done});
    events.send(rz::worker_events::TurnClosed{});
    // The finishing hop and the printing settle first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t idle_before = io.counters->draws.load();
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    figures.idle_seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
    figures.idle_draws = io.counters->draws.load() - idle_before;
    io.quit->store(true);
    (void)tovrin::tui::quit_signal_post(SIGTERM);
  });
  const tovrin::Status st = rz::screen_full_session(handle, launch, io, tovrin::tui::ScreenNotes{});
  worker.join();
  if (!st) std::fprintf(stderr, "the loop ended with: %s\n", st.error().text().c_str());
  return figures;
}

// The terminal's side: answers the cursor and device questions, reads
// everything the child writes, until the child ends.
void answer_as_terminal(int master, pid_t child) {
  std::string carry;
  char buf[65536];
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 100);
    if (r > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      carry.append(buf, std::size_t(n));
      std::string answer;
      for (std::size_t at = carry.find("\x1b[6n"); at != std::string::npos; at = carry.find("\x1b[6n", at + 4))
        answer += "\x1b[40;1R";
      for (std::size_t at = carry.find("\x1b[c"); at != std::string::npos; at = carry.find("\x1b[c", at + 3))
        answer += "\x1b[?62;22c";
      if (!answer.empty()) (void)!::write(master, answer.data(), answer.size());
      carry = carry.size() > 4 ? carry.substr(carry.size() - 4) : carry;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
}

int full_loop_figures() {
  int master = -1;
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  int results[2];
  if (::pipe(results) != 0) return 1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return 1;
  if (child == 0) {
    ::close(results[0]);
    const char* idle = std::getenv("BENCH_SCREEN_IDLE_SECONDS");
    const LoopFigures f = loop_in_child(3.0, idle ? std::atof(idle) : 60.0, 10'000);
    (void)!::write(results[1], &f, sizeof f);
    std::_Exit(0);
  }
  ::close(results[1]);
  answer_as_terminal(master, child);
  LoopFigures f;
  const bool got = ::read(results[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(results[0]);
  ::close(master);
  if (!got) {
    std::printf("screen: the loop in the pseudo-terminal gave no figures\n");
    return 1;
  }
  int status = 0;
  std::printf("screen: %llu streamed pieces (10,000 a second) drew %.1f frames a second (goal at most one a "
              "display refresh, 62.5)\n",
              static_cast<unsigned long long>(f.streamed), f.streaming_draws_per_second);
  if (f.streaming_draws_per_second > 62.5) status = 1;
  if (f.burst_drawn_ms < 0) {
    std::printf("screen: a burst of 4,100 pieces at once was not drawn\n");
    status = 1;
  } else {
    std::printf("screen: a burst of 4,100 pieces at once drawn %.1f ms after its last piece (goal within a display "
                "refresh, 16 ms, where the loop's own wait is 50 ms)\n",
                f.burst_drawn_ms);
    if (f.burst_drawn_ms > 16.0) status = 1;
  }
  std::printf("screen: an idle session drew %llu frames in %.0f s (goal none)\n",
              static_cast<unsigned long long>(f.idle_draws), f.idle_seconds);
  if (f.idle_draws != 0) status = 1;
  return status;
}

}  // namespace

int main() {
  int status = 0;
  const LiveFacts f = busy_session();
  const Theme theme;
  CountingTerminal io;
  InlineTerminal term = std::move(*InlineTerminal::create(io, 40));

  const double full = median_ms(301, [&](int i) {
    term.forget_buffers();
    if (!term.draw([&](Buffer& buf) { live_view_draw(buf, f, theme, 0, static_cast<std::uint64_t>(i) * 1000, true); }))
      std::abort();
  });
  std::printf("screen: a whole 120x40 frame drawn and written %.3f ms (goal under 1 ms)\n", full);
  if (full >= 1.0) status = 1;

  const double steady = median_ms(301, [&](int i) {
    if (!term.draw([&](Buffer& buf) { live_view_draw(buf, f, theme, 0, 100'000 + static_cast<std::uint64_t>(i) * 1000, true); }))
      std::abort();
  });
  std::printf("screen: a 120x40 frame where the seconds changed %.3f ms\n", steady);

  (void)term.draw([&](Buffer& buf) { live_view_draw(buf, f, theme, 0, 12'000, true); });
  const std::size_t before = io.total;
  (void)term.draw([&](Buffer& buf) { live_view_draw(buf, f, theme, 0, 13'000, true); });
  const std::size_t bytes = io.total - before;
  std::printf("screen: %zu bytes written when only the seconds changed (goal under 200)\n", bytes);
  if (bytes >= 200) status = 1;
  if (full_loop_figures() != 0) status = 1;
  return status;
}
