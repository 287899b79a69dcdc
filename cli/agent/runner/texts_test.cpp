// The runner's small texts: a file tool's reply that only explains, the
// indented lines of an excerpt and a command's output before it has any.
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/runner/call.hpp"
#include "cli/agent/turn/run_results.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::runner {
namespace {

TEST(RunnerTexts, AnExplainingReplyShowsItsFirstLineInThePersonsWords) {
  struct Case {
    std::string text, line;
  };
  const std::vector<Case> cases = {
      {"a.rs changed since you read it; read it again first\r\nmore\n",
       "a.rs changed since you read it; read it again first"},
      {"the rozadu doesn't change files inside .git", "tovrin code doesn't change files inside .git"},
      {"", ""},
      // A carriage return belongs to the line's end only before a line feed.
      {"ends with a return\r", "ends with a return\r"},
  };
  for (const Case& c : cases) {
    const std::string kept = c.text;
    const tools::ToolReply copied = tool_reply_from_str(kept);
    EXPECT_EQ(copied.summary, c.line) << c.text;
    EXPECT_EQ(copied.text, c.text);
    EXPECT_FALSE(copied.ok);
    EXPECT_TRUE(copied.changes.empty());
    EXPECT_EQ(kept, c.text);  // the caller's text is left as it was
    const tools::ToolReply taken = tool_reply_from_text(std::string(c.text));
    EXPECT_EQ(taken.summary, copied.summary);
    EXPECT_EQ(taken.text, copied.text);
  }
}

TEST(RunnerTexts, AResultsLineEndsBeforeItsFirstLineBreakWithoutACarriageReturn) {
  struct Case {
    std::string text, line;
  };
  const std::vector<Case> cases = {
      {"not run: a\r\nb\n", "not run: a"},
      {"not run: a\r", "not run: a"},
      {"not run: a\nb\r", "not run: a"},
      {"\r", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_line_of(c.text), c.line) << c.text;
    EXPECT_EQ(refuse_with_text(c.text).label, c.line) << c.text;
  }
}

TEST(RunnerTexts, IndentedLinesAreAppendedAfterWhatTheCallerWrote) {
  std::string out = "  first\n";
  indent_lines_into("2\tb\r\n3\tc\n", out);
  EXPECT_EQ(out, "  first\n  2\tb\n  3\tc\n");
  indent_lines_into("", out);
  EXPECT_EQ(out, "  first\n  2\tb\n  3\tc\n");
  // A CR that no LF follows is no line end.
  out.clear();
  indent_lines_into("4\td\r\n5\te\r", out);
  EXPECT_EQ(out, "  4\td\n  5\te\r\n");
}

// The tail a finished command shows keeps the lines with content: blank lines
// and rulers of dashes, equals signs and the like don't count.
TEST(RunnerTexts, TheOutputTailKeepsLinesWithContent) {
  struct Case {
    std::string output;
    std::vector<std::string> tail;
    std::uint64_t before;
  };
  const std::vector<Case> cases = {
      {"one\ntwo\nthree\nfour\n", {"two", "three", "four"}, 1},
      {"ok   \n\n   \n", {"ok   "}, 0},
      // Only a carriage return before a line feed goes; a line keeps its own spaces and tabs.
      {"a\r\nb \t\r\nc\rd\r", {"a", "b \t", "c\rd\r"}, 0},
      {"test a ... ok\n==========\nran 3 tests\n----------\n", {"test a ... ok", "ran 3 tests"}, 0},
      {"--\nx\n", {"--", "x"}, 0},
      {"\u2500\u2500\u2500\n", {"\u2500\u2500\u2500"}, 0},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    const auto [tail, before] = output_tail(c.output);
    EXPECT_EQ(tail, c.tail) << c.output;
    EXPECT_EQ(before, c.before) << c.output;
  }
}

TEST(RunnerTexts, OutputBeforeAnyIsSaidSo) {
  EXPECT_EQ(output_or_no_output_yet("\n  \n\t"), "(no output yet)\n");
  EXPECT_EQ(output_or_no_output_yet(""), "(no output yet)\n");
  EXPECT_EQ(output_or_no_output_yet(" x\n"), " x\n");
}

}  // namespace
}  // namespace tovrin::agent::runner
