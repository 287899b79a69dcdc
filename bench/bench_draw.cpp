// Laying out a Markdown answer for the terminal at 120 columns: headings,
// lists, paragraphs, one table of 40 rows and five code blocks per 200 KB,
// measured at 50, 200 and 800 KB. Bytes per second should stay flat across the
// three sizes (the layout is linear in the answer's size), and the 200 KB
// answer should take at most 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "cli/tui/markdown/markdown.hpp"

namespace {

using namespace tovrin;

std::string prose(std::size_t i) {
  return "The step read **" + std::to_string(i) + " files** and found that the *parser* keeps its state in "
         "`Renderer`, so a [change](https://example.org/notes/" + std::to_string(i) +
         ") there touches every view; the tests cover ~~none~~ most of it, 漢字 included.\n";
}

std::string table(std::size_t rows) {
  std::string t = "| File | Lines | Change | Notes |\n|---|--:|:-:|---|\n";
  for (std::size_t r = 0; r < rows; ++r)
    t += "| src/module_" + std::to_string(r) + ".cpp | " + std::to_string(100 + r * 7) +
         " | edited | the wrapper now keeps **whole words** together across spans |\n";
  return t + "\n";
}

std::string code_block(std::size_t i) {
  std::string c = "```rust\n";
  for (int l = 0; l < 30; ++l)
    c += "    let value_" + std::to_string(l) + " = items.iter().map(|x| x * " + std::to_string(i + l) +
         ").sum::<u64>(); // \"total\"\n";
  return c + "```\n\n";
}

// An answer of about `bytes` bytes with one 40-row table and five code blocks
// per 200 KB, spread through headings, lists and paragraphs.
std::string answer(std::size_t bytes) {
  const double share = static_cast<double>(bytes) / (200.0 * 1024);
  const std::size_t table_rows = static_cast<std::size_t>(40 * share + 0.5);
  const std::size_t blocks = std::max<std::size_t>(1, static_cast<std::size_t>(5 * share + 0.5));
  std::string text = "# Report\n\n" + table(table_rows);
  std::size_t section = 0, blocks_done = 0;
  while (text.size() < bytes) {
    text += "## Part " + std::to_string(section) + "\n\n" + prose(section) + "\n";
    for (int item = 0; item < 6; ++item) text += "- item " + std::to_string(item) + ": " + prose(item);
    text += "\n1. first\n2. second with a longer line that wraps at a hundred and twenty columns, or so it seems\n\n";
    text += "> " + prose(section) + "\n";
    if (blocks_done < blocks && section % 8 == 3) {
      text += code_block(section);
      ++blocks_done;
    }
    ++section;
  }
  for (; blocks_done < blocks; ++blocks_done) text += code_block(blocks_done);
  return text;
}

void BM_MarkdownLayout(benchmark::State& state) {
  const std::string text = answer(static_cast<std::size_t>(state.range(0)) * 1024);
  std::size_t lines = 0;
  for (auto _ : state) {
    auto out = tui::markdown_lines(text, 120);
    lines = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_MarkdownLayout)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
