// The project tree of a folder with 500 tasks of 50 steps each: reading every
// record file into its tree and opening the view with its picture (goal:
// 150 ms; 500 rows fill the list, so the picture is drawn over the list's
// whole height as the largest it can be), one key and
// its redraw at 120 × 40 (goal: 16 ms), and the trees' memory against the
// records' size (goal: at most 3 times). Release tree; exits 1 when a goal is
// missed.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/tree/project_tree.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using TreeBenchClock = std::chrono::steady_clock;
constexpr int kTasks = 500, kSteps = 50;

// One task's record as the turn writes it: the task, a message, and steps
// with a call, its result, the context and a reply.
void tree_bench_record(const fs::path& file, const std::string& folder, int n) {
  std::ofstream out(file);
  const std::uint64_t at = 1'797'000'000'000ull + static_cast<std::uint64_t>(n) * 1000;
  out << Json{{"record", "task"}, {"at_ms", at}, {"folder", folder}, {"model", "stub"}, {"mode", "code"}}.dump() << "\n";
  out << Json{{"record", "mark"}, {"at_ms", at + 1}, {"text", fmt::format("fix the uploader, try {}", n)}}.dump() << "\n";
  for (int s = 1; s <= kSteps; ++s) {
    out << Json{{"record", "step"}, {"step", s}, {"at_ms", at + 2}}.dump() << "\n";
    Json parts = Json::array();
    for (int p = 0; p < 8; ++p)
      parts.push_back(Json{{"kind", p == 0 ? "yours" : "result"}, {"label", fmt::format("src/file{}.rs", p)}, {"tokens", 300}});
    out << Json{{"record", "context"}, {"step", s}, {"room", 128000}, {"total", 2400}, {"parts", parts}}.dump() << "\n";
    out << Json{{"record", "reply"}, {"step", s}, {"text", std::string(400, 'r')},
                {"cost", {{"micro_credits", 120}, {"read", 2400}, {"written", 80}}},
                {"calls", Json::array({Json{{"id", fmt::format("c{}", s)}, {"name", "read"},
                                            {"arguments", Json{{"path", "src/main.rs"}}.dump()}}})}}
               .dump()
        << "\n";
    out << Json{{"record", "tool_result"}, {"step", s}, {"id", fmt::format("c{}", s)}, {"ok", true},
                {"summary", "120 lines"}}
               .dump()
        << "\n";
  }
}

// Whether the picture's Braille characters reached the screen.
bool tree_bench_has_dots(const tovrin::tui::Buffer& buf) {
  for (std::uint16_t y = 0; y < buf.area().height; ++y)
    for (std::uint16_t x = 0; x < buf.area().width; ++x)
      if (buf.at(x, y)->symbol.starts_with("\xe2\xa0") || buf.at(x, y)->symbol.starts_with("\xe2\xa1") ||
          buf.at(x, y)->symbol.starts_with("\xe2\xa2") || buf.at(x, y)->symbol.starts_with("\xe2\xa3"))
        return true;
  return false;
}

std::size_t tree_bench_heap() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks;
}

}  // namespace

int main() {
  char name[] = "/tmp/tovrin-bench-tree-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 2;
  const fs::path root(name), project = root / "proj", sessions = root / "sessions";
  fs::create_directories(project);
  fs::create_directories(sessions);
  const std::string folder = tovrin::tui::project_folder_text(project);
  std::uintmax_t bytes = 0;
  for (int n = 0; n < kTasks; ++n) {
    const fs::path file = sessions / fmt::format("task-{:04}.jsonl", n);
    tree_bench_record(file, folder, n);
    bytes += fs::file_size(file);
  }

  double open_ms = 1e12, picture_ms = 0;
  std::size_t heap_used = 0;
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = tree_bench_heap();
    const auto start = TreeBenchClock::now();
    tovrin::tui::ProjectTree p = tovrin::tui::rules_files_survey(project);
    p.tasks = tovrin::tui::project_task_trees(sessions, project, nullptr);
    tovrin::tui::TreeView view = tovrin::tui::tree_view_new(std::move(p), std::nullopt);
    tovrin::tui::Buffer buf(tovrin::tui::Rect{0, 0, 120, 40});
    tovrin::tui::tree_view_draw(view, buf, tovrin::tui::Theme{});
    const auto picture_start = TreeBenchClock::now();
    tovrin::tui::tree_picture_draw(view, buf, tovrin::tui::Theme{}, tovrin::tui::screen_margin(120), view.list_y,
                                   view.list_width, view.list_height, 0);
    picture_ms = std::chrono::duration<double, std::milli>(TreeBenchClock::now() - picture_start).count();
    open_ms = std::min(open_ms, std::chrono::duration<double, std::milli>(TreeBenchClock::now() - start).count());
    if (!tree_bench_has_dots(buf)) return 2;
    heap_used = tree_bench_heap() - before;
    if (view.project.tasks.size() != static_cast<std::size_t>(kTasks)) return 2;

    if (round == 2) {
      double key_ms = 0;
      const int keys = 200;
      for (int k = 0; k < keys; ++k) {
        const auto key_start = TreeBenchClock::now();
        tovrin::tui::tree_view_key(view, tovrin::tui::KeyEvent{k % 2 ? tovrin::tui::KeyCode::Up : tovrin::tui::KeyCode::Down});
        tovrin::tui::Buffer frame(tovrin::tui::Rect{0, 0, 120, 40});
        tovrin::tui::tree_view_draw(view, frame, tovrin::tui::Theme{});
        key_ms = std::max(key_ms, std::chrono::duration<double, std::milli>(TreeBenchClock::now() - key_start).count());
      }
      const double ratio = static_cast<double>(heap_used) / static_cast<double>(bytes);
      std::printf("tree of %d tasks of %d steps (%.1f MB of records): opened with its picture in %.1f ms (goal 150; "
                  "the picture %.2f ms), the slowest key and redraw %.2f ms (goal 16), memory %.2f times the records "
                  "(goal 3)\n",
                  kTasks, kSteps, static_cast<double>(bytes) / 1e6, open_ms, picture_ms, key_ms, ratio);
      fs::remove_all(root);
      return open_ms <= 150 && key_ms <= 16 && ratio <= 3 ? 0 : 1;
    }
  }
  return 2;
}
