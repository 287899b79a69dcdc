// One frame of the chat screen while a 200 KB answer streams: the whole screen
// drawn (every exchange's rows laid out, the newest in view) at 80 and at 200
// columns. The screen is redrawn every 50 ms while an answer comes, so the goal
// is 25 ms a frame. Exits 1 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/median.hpp"
#include "cli/app/home/chat_screen.hpp"

namespace {

using namespace tovrin;

std::string chat_frame_answer(std::size_t bytes) {
  std::string text = "# Report\n\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "\n## Part " + std::to_string(i) + "\n\nThe step read **" + std::to_string(i) +
            " files** and found that the *parser* keeps its state in `Renderer`, so a change there touches every "
            "view; the tests cover most of it.\n\n- one item that says a little\n- two items, 漢字 too\n";
    if (i % 12 == 3) {
      text += "```rust\n";
      for (int l = 0; l < 20; ++l) text += "    let v" + std::to_string(l) + " = items.iter().sum::<u64>();\n";
      text += "```\n";
    }
  }
  return text;
}

}  // namespace

int main() {
  app::home::ChatScreenState chat;
  chat.model = "qwen3";
  app::home::ChatExchange m;
  m.question = "write me the report";
  m.routed = app::home::ChatRouted{"pine", 1};
  m.counted = app::home::ChatCounted{1200, 40'000, 0, 52'000};
  m.answer = chat_frame_answer(200 * 1024);
  chat.messages.push_back(m);
  int status = 0;
  for (std::uint16_t width : {80, 200}) {
    tui::Buffer buf(tui::Rect{0, 0, width, 50});
    std::uint64_t frame = 0;
    const double ms = bench::median_ms(15, [&] {
      const auto drawn = app::home::draw_chat_screen(buf, chat, tui::Theme{}, ++frame, true);
      if (drawn.lines == 0) std::abort();
    });
    const bool ok = ms <= 25.0;
    std::printf("chat frame, 200 KB answer streaming, %u columns: %.2f ms (goal 25 ms) %s\n", width, ms,
                ok ? "ok" : "MISSED");
    if (!ok) status = 1;
  }
  return status;
}
