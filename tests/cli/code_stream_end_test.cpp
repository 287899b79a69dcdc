// A streamed answer's end in the full-screen session, in tmux: an answer whose
// pieces come slowly, each drawn in the live line, with the window resized
// while it streams, and the same answer in one write (its end comes with the
// turn's answer), settle into the same transcript lines: the Markdown's
// settled form (a table in boxes, the end in bold), never the live line's raw
// text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"

namespace tovrin::testing {
namespace {

using tovrin::json::Json;
using namespace std::chrono_literals;

const std::vector<std::string> kPieces = {"Intro words ", "for the answer.\n\n", "| name | count |\n",
                                          "|---|---:|\n",  "| apples | 3 |\n",   "| pears | 12 |\n\n",
                                          "**the ",        "end**"};

// The transcript's lines from the answer's first to its last, trailing blanks cut.
std::vector<std::string> answer_lines(const std::string& screen) {
  std::vector<std::string> lines;
  bool in = false;
  std::size_t at = 0;
  while (at < screen.size()) {
    std::size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.find("Intro words for the answer.") != std::string::npos) in = true;
    if (!in) continue;
    lines.push_back(line);
    if (line.find("the end") != std::string::npos) break;
  }
  return lines;
}

// The session at 120 × 40, asked once and resized to 90 columns: while the
// answer streams, or before it comes.
std::vector<std::string> settled_answer(const Json& step, bool resize_while_streaming) {
  ModelStandIn model({step}, {"stub-model"});
  CodeTerminal term;
  term.use_sandbox_stand_in();
  term.use_lab_server(model.v1_url(), "stub-model");
  term.open_shell(120, 40);
  term.run_code("--mode ask");
  EXPECT_TRUE(term.wait_screen("type a task", 60s)) << term.screen();
  term.type("tell me");
  if (resize_while_streaming) {
    // The live line has drawn the table's first row: the rest is still to come.
    EXPECT_TRUE(term.wait_screen("| apples | 3 |", 20s)) << term.screen();
    term.tmux({"resize-window", "-t", "t", "-x", "90", "-y", "40"});
  } else {
    // Resized before the answer comes (its head waits), so both end at one size.
    EXPECT_TRUE(term.wait_until([&] { return !model.chat_bodies().empty(); }, 20s));
    term.tmux({"resize-window", "-t", "t", "-x", "90", "-y", "40"});
  }
  EXPECT_TRUE(term.wait_screen("done \u00b7 type what's next", 30s)) << term.screen();
  const std::string screen = term.screen(200);
  term.type("/quit");
  (void)term.exit_status();
  return answer_lines(screen);
}

TEST(CodeStreamEnd, AnAnswerDrawnPieceByPieceAndOneThatCameWholeSettleTheSame) {
  Json slow = {{"text", kPieces}, {"piece_delay_ms", 250}};
  Json whole = {{"text", kPieces}, {"delay_ms", 600}};
  const std::vector<std::string> drawn = settled_answer(slow, true);
  const std::vector<std::string> at_once = settled_answer(whole, false);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn, at_once);
  std::string text;
  for (const std::string& line : drawn) text += line + "\n";
  EXPECT_NE(text.find("apples \u2502"), std::string::npos) << text;
  EXPECT_EQ(text.find("**"), std::string::npos) << text;
  EXPECT_EQ(text.find("|---"), std::string::npos) << text;
  EXPECT_NE(drawn.back().find("the end"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovrin::testing
