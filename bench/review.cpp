// The review of a task's changes: a task that changed 2,000 files in one turn,
// and the same files over two, from the key (the snapshot of now and the changes
// read through git) to the review's first frame (goal: 200 ms the slower), and a file of a 50,000-line change scrolled a line, a page and to
// its end, each key with its redraw at 120 × 40 (goal: 16 ms the slowest).
// Release tree; exits 1 when a goal is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/median.hpp"
#include "cli/agent/checkpoints/changes.hpp"
#include "cli/session/worker/review_changes.hpp"
#include "cli/tui/review/review_view.hpp"

namespace {

namespace fs = std::filesystem;
namespace rv = tovrin::tui::review;
using ReviewBenchClock = std::chrono::steady_clock;
constexpr int kFiles = 2'000, kLines = 50'000;

void review_bench_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

double review_bench_open(const fs::path& root) {
  const fs::path project = root / "proj";
  for (int i = 0; i < kFiles; ++i)
    review_bench_write(project / fmt::format("src/m{:02}/file{:04}.rs", i % 40, i), fmt::format("fn f{}() {{\n    old();\n}}\n", i));
  auto store = tovrin::agent::checkpoint_store_open(root / "snapshots", project);
  if (!store) return -1;
  auto before = tovrin::agent::checkpoint_snapshot_tree(*store);
  for (int i = 0; i < kFiles; ++i)
    review_bench_write(project / fmt::format("src/m{:02}/file{:04}.rs", i % 40, i), fmt::format("fn f{}() {{\n    new();\n}}\n", i));
  auto after = tovrin::agent::checkpoint_snapshot_tree(*store);
  if (!before || !after) return -1;
  // The same 2,000 files over two turns, 1,000 each: the whole task's changes are then a diff of their own.
  for (int i = 0; i < kFiles; i += 2)
    review_bench_write(project / fmt::format("src/m{:02}/file{:04}.rs", i % 40, i), fmt::format("fn f{}() {{\n    old();\n}}\n", i));
  auto half = tovrin::agent::checkpoint_snapshot_tree(*store);
  for (int i = 0; i < kFiles; i += 2)
    review_bench_write(project / fmt::format("src/m{:02}/file{:04}.rs", i % 40, i), fmt::format("fn f{}() {{\n    new();\n}}\n", i));
  auto again = tovrin::agent::checkpoint_snapshot_tree(*store);
  if (!half || !again || *again != *after) return -1;
  const std::vector<std::pair<tovrin::agent::CheckpointPair, tovrin::agent::CheckpointTurn>> turns = {
      {tovrin::agent::CheckpointPair{*before, *after}, tovrin::agent::CheckpointTurn{true, 1, "change them all", false}}};
  const std::vector<std::pair<tovrin::agent::CheckpointPair, tovrin::agent::CheckpointTurn>> two_turns = {
      {tovrin::agent::CheckpointPair{*before, *half}, tovrin::agent::CheckpointTurn{true, 1, "the odd ones", false}},
      {tovrin::agent::CheckpointPair{*half, *after}, tovrin::agent::CheckpointTurn{true, 2, "the even ones", false}}};
  std::size_t shown = 0;
  // The baseline: git's own patch of the same two trees, which the review asks for.
  const double git_ms = tovrin::bench::median_ms(3, [&] {
    (void)tovrin::agent::checkpoint_git(*store, {"diff-tree", "-r", "-p", "--no-renames", "--no-color", *before, *after});
  });
  std::printf("(git's own patch of the same trees: %.1f ms", git_ms);
  const double snapshot_ms = tovrin::bench::median_ms(3, [&] { (void)tovrin::agent::checkpoint_snapshot_tree(*store); });
  std::printf("; a snapshot of now alone: %.1f ms)\n", snapshot_ms);
  std::vector<double> changes_ms, frame_ms;
  const auto since = [](ReviewBenchClock::time_point t) {
    return std::chrono::duration<double, std::milli>(ReviewBenchClock::now() - t).count();
  };
  // From the key: the snapshot of now and the changes read beside it, then the view and its first frame.
  const double ms = tovrin::bench::median_ms(5, [&] {
    auto t = ReviewBenchClock::now();
    auto sections = tovrin::agent::review_sections_now(*store, turns, "Done.", {});
    if (!sections) return;
    changes_ms.push_back(since(t));
    t = ReviewBenchClock::now();
    rv::ReviewState view = rv::review_view_new(tovrin::tui::rozadu::review_data_of(std::move(*sections)), "bench");
    tovrin::tui::Buffer buf(tovrin::tui::Rect{0, 0, 120, 40});
    rv::review_screen_draw(view, buf, tovrin::tui::Theme{});
    frame_ms.push_back(since(t));
    shown = view.data.entries.front().files.size();
  });
  const auto mid = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("(of the opening: the snapshot and the changes %.1f ms, the view and its first frame %.1f ms)\n",
              mid(changes_ms), mid(frame_ms));
  std::size_t shown_two = 0;
  const double two_ms = tovrin::bench::median_ms(5, [&] {
    auto sections = tovrin::agent::review_sections_now(*store, two_turns, "Done.", {});
    if (!sections) return;
    rv::ReviewState view = rv::review_view_new(tovrin::tui::rozadu::review_data_of(std::move(*sections)), "bench");
    tovrin::tui::Buffer buf(tovrin::tui::Rect{0, 0, 120, 40});
    rv::review_screen_draw(view, buf, tovrin::tui::Theme{});
    shown_two = view.data.entries.front().files.size();
  });
  std::printf("(the same files over two turns, the whole task a diff of its own: opened in %.1f ms)\n", two_ms);
  return shown == kFiles && shown_two == kFiles ? std::max(ms, two_ms) : -1;
}

double review_bench_scroll() {
  rv::ReviewData data;
  rv::ReviewFile file{"big.txt", {}, std::string(40, 'a'), kLines / 2, kLines / 2, 'M'};
  rv::DiffHunk hunk;
  for (int i = 0; i < kLines; ++i) {
    const std::uint64_t n = std::uint64_t(i / 2 + 1);
    hunk.lines.push_back(i % 2 ? rv::DiffLine{std::nullopt, n, fmt::format("    added line {} of the change", n), '+'}
                               : rv::DiffLine{n, std::nullopt, fmt::format("    removed line {} of the change", n), '-'});
  }
  file.hunks.push_back(std::move(hunk));
  data.entries.push_back(rv::ReviewScope{std::nullopt, "", "t0", {std::move(file)}});
  rv::ReviewState view = rv::review_view_new(std::move(data), "bench");
  tovrin::tui::Buffer first(tovrin::tui::Rect{0, 0, 120, 40});
  rv::review_screen_draw(view, first, tovrin::tui::Theme{});
  const tovrin::tui::KeyEvent keys[] = {{tovrin::tui::KeyCode::Down}, {tovrin::tui::KeyCode::PageDown},
                                        {tovrin::tui::KeyCode::End}, {tovrin::tui::KeyCode::Home},
                                        {tovrin::tui::KeyCode::Char, U'n'}};
  double slowest = 0;
  for (int round = 0; round < 40; ++round)
    for (const auto& key : keys) {
      const auto start = ReviewBenchClock::now();
      rv::review_view_key(view, key);
      tovrin::tui::Buffer frame(tovrin::tui::Rect{0, 0, 120, 40});
      rv::review_screen_draw(view, frame, tovrin::tui::Theme{});
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(ReviewBenchClock::now() - start).count());
    }
  return slowest;
}

}  // namespace

int main() {
  char name[] = "/tmp/tovrin-bench-review-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 2;
  const fs::path root(name);
  const double open_ms = review_bench_open(root);
  fs::remove_all(root);
  if (open_ms < 0) return 2;
  const double scroll_ms = review_bench_scroll();
  std::printf("review of a task that changed %d files opened in %.1f ms, the slower of one turn and two (goal 200); "
              "a %d-line change scrolled, "
              "the slowest key and redraw %.2f ms (goal 16)\n",
              kFiles, open_ms, kLines, scroll_ms);
  return open_ms <= 200 && scroll_ms <= 16 ? 0 : 1;
}
