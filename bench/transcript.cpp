// Painting transcript items. Three goals, each a ratio or a bound measured in
// this run: a 200 KB Markdown reply at 100 columns costs at most 1.2 times its
// Markdown layout alone; every other kind, 400-line outputs and diffs
// included, paints in under 1 ms; the session header with its picture costs
// at most twice the header without one. Exits 1 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/median.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/transcript/transcript_test_items.hpp"

namespace {

using namespace tovrin;

std::string reply_text(std::size_t bytes) {
  std::string text = "# Report\n\n| File | Lines | Notes |\n|---|--:|---|\n";
  for (int r = 0; r < 40; ++r) text += "| src/m" + std::to_string(r) + ".cpp | " + std::to_string(r * 7) + " | **kept** |\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "\n## Part " + std::to_string(i) + "\n\nThe step read **" + std::to_string(i) +
            " files** and found that the *parser* keeps its state in `Renderer`, so a change there touches every "
            "view; the tests cover ~~none~~ most of it.\n\n- one item that says a little\n- two items, 漢字 too\n";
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
  int status = 0;
  const std::string text = reply_text(200 * 1024);
  const double layout = bench::median_ms(15, [&] {
    auto lines = tui::markdown_lines(text, 92);
    if (lines.empty()) std::abort();
  });
  const tui::TranscriptItem reply = tui::ReplyItem{text, tui::StepStamp{"qwen3", 125'000, 0, 2, 4, false}};
  const double painted = bench::median_ms(15, [&] {
    auto lines = tui::transcript_paint(reply, 100);
    if (lines.empty()) std::abort();
  });
  const double ratio = painted / layout;
  std::printf("transcript: 200 KB reply at 100 columns %.2f ms, its Markdown layout alone %.2f ms: %.2fx (goal 1.2x)\n",
              painted, layout, ratio);
  if (ratio > 1.2) status = 1;

  std::vector<std::pair<std::string, tui::TranscriptItem>> items;
  for (auto& [name, item] : tui::testing::sample_items())
    if (name != "reply") items.emplace_back(name, item);
  std::string output, diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,400 +1,400 @@\n";
  std::vector<tui::ChangeLine> change;
  for (int i = 0; i < 450; ++i) {
    output += "test module_" + std::to_string(i) + "::works ... ok\twith a tab and some more words\n";
    diff += (i % 2 ? "+" : "-") + std::string("    let value = compute(") + std::to_string(i) + ");\n";
    change.push_back({std::uint64_t(i + 1), "    let value = compute(" + std::to_string(i) + ");", i % 2 ? '+' : '-'});
  }
  items.emplace_back("whole output, 450 lines", tui::WholeOutputItem{"cargo test", output});
  items.emplace_back("task diff, 450 lines", tui::TaskDiffItem{diff});
  items.emplace_back("edit diff, 450 lines", tui::EditDiffItem{"src/lib.rs", change});
  items.emplace_back("earlier answer of 4 KB", tui::EarlierExchangeItem{"what is it?", text.substr(0, 4000)});
  double worst = 0;
  std::string worst_name;
  for (const auto& [name, item] : items) {
    const double ms = bench::median_ms(31, [&] {
      auto lines = tui::transcript_paint(item, 100);
      if (lines.empty()) std::abort();
    });
    if (ms > worst) worst = ms, worst_name = name;
  }
  std::printf("transcript: the slowest other kind (%s) %.3f ms (goal under 1 ms), of %zu items\n", worst_name.c_str(),
              worst, items.size());
  if (worst >= 1.0) status = 1;

  const tui::SessionHeaderItem header{"~/projects/tovrin", "your server lab", "qwen3-coder-30b", "medium",
                                      tui::HeaderMode::Ask, 2'000'000, true, 12'500'000, true, false};
  const double with_art = bench::median_ms(201, [&] { (void)tui::transcript_paint(header, 120); });
  const double without_art = bench::median_ms(201, [&] { (void)tui::transcript_paint(header, 89); });
  std::printf("transcript: header with its picture %.3f ms, without %.3f ms: %.2fx (goal 2x)\n", with_art, without_art,
              with_art / without_art);
  if (with_art > 2 * without_art) status = 1;
  return status;
}
