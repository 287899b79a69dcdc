// Diagrams drawn in characters, as the transcript, the chat screen and the
// exported page draw them afresh on every layout: the largest flowchart the
// drawer reads (16 nodes, 24 edges, the limits) top-down at the HTML page's
// 200 columns (goal 20 ms), the same left to right, and a sequence diagram of
// 8 participants and 64 events; and the page's Markdown of a long answer
// holding such diagrams. Release tree; exits 1 when a goal is missed.
#include <cstdio>
#include <string>

#include "bench/median.hpp"
#include "cli/tui/export/export_html.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace {

using namespace tovrin::tui;

std::string largest_flowchart(const char* direction) {
  std::string s = std::string("graph ") + direction + "\n";
  for (int i = 0; i < 16; ++i) s += "N" + std::to_string(i) + "[node number " + std::to_string(i) + "]\n";
  for (int j = 0; j < 24; ++j)
    s += "N" + std::to_string(j % 16) + " -->|step " + std::to_string(j) + "| N" + std::to_string((j * 5 + 3) % 16) + "\n";
  return s;
}

std::string largest_sequence() {
  std::string s = "sequenceDiagram\n";
  for (int i = 0; i < 64; ++i) s += "P" + std::to_string(i % 8) + "->>P" + std::to_string((i + 3) % 8) + ": message " + std::to_string(i) + "\n";
  return s;
}

}  // namespace

int main() {
  bool missed = false;
  struct Case {
    const char* name;
    std::string source;
    double goal_ms;
  };
  const Case cases[] = {
      {"flowchart of 16 nodes and 24 edges, top-down", largest_flowchart("TD"), 20},
      {"flowchart of 16 nodes and 24 edges, left to right", largest_flowchart("LR"), 20},
      {"sequence of 8 participants and 64 messages", largest_sequence(), 20},
  };
  for (const Case& c : cases) {
    std::size_t lines = 0;
    const double ms = tovrin::bench::median_ms(101, [&] {
      auto drawn = mermaid::draw_mermaid(c.source, 2000);
      lines = drawn ? drawn->size() : 0;
    });
    if (lines == 0) {
      std::printf("%s: not drawn\n", c.name);
      missed = true;
      continue;
    }
    std::printf("%s: %zu lines in %.3f ms (goal %.0f)\n", c.name, lines, ms, c.goal_ms);
    if (ms > c.goal_ms) missed = true;
  }
  std::string answer;
  for (int i = 0; i < 20; ++i)
    answer += "Some text with **bold** and `code`.\n\n```mermaid\n" + largest_flowchart("TD") + "```\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n";
  const double html_ms = tovrin::bench::median_ms(11, [&] { (void)exporting::export_html_table(answer); });
  std::printf("an answer of %zu bytes with 20 such diagrams as HTML: %.2f ms\n", answer.size(), html_ms);
  return missed ? 1 : 0;
}
