// The live view on a 120 × 40 screen. Two goals: drawing a whole frame (the
// live view into a fresh buffer and the cells that changed written out) takes
// under 1 ms; a frame where only the shown seconds changed writes under 200
// bytes to the terminal. Exits 1 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/live_view.hpp"
#include "cli/tui/term_frame.hpp"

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
  return status;
}
