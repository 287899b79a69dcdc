#include "cli/agent/run/output.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

TEST(CleanCommandOutput, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b(Bx", "(Bx"},
      {"\x1b" "7saved\x1b" "8", "7saved8"},
      {"\x1b\x1b[1mbold", "bold"},
      {"a\r\nb", "a\r\nb"},
      {"10%\r20%\r", "10%\n20%\n"},
      {"end\x1b", "end"},
      {"cut\x1b[12", "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_command_output(c.in), c.out) << c.in;
}

TEST(LiveOutputLine, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"first\nlast line\r\n\r\n\r\n", "last line"},
      {"10%\r20%\r30%", "30%"},
      {"text\n    \n", "text"},
      {"  indented  \n", "  indented"},
      {"\n \n", std::nullopt},
      {std::string(300, 'x'), std::string(200, 'x')},
      {"\x1b[32mok\x1b[0m\n", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(last_output_line(c.in), c.out) << c.in;
  std::string long_tail = "start\n" + std::string(5000, 'y');
  EXPECT_EQ(last_output_line(long_tail), std::string(200, 'y'));
}

TEST(LiveLine, AtMostEvery300MsAndOnlyWhenChanged) {
  using namespace std::chrono_literals;
  LiveLine live;
  auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(live.offer("one\n", t0), "one");
  EXPECT_EQ(live.offer("one\ntwo\n", t0 + 100ms), std::nullopt);  // too soon
  EXPECT_EQ(live.offer("one\ntwo\n", t0 + 300ms), "two");
  EXPECT_EQ(live.offer("one\ntwo\n  \n", t0 + 700ms), std::nullopt);  // unchanged
  EXPECT_EQ(live.offer("one\ntwo\nthree", t0 + 701ms), "three");
}

TEST(BoundedOutput, KeepsHeadAndTail) {
  BoundedOutput out(10, 10);
  out.append("0123456789");
  out.append(std::string(100, 'm'));
  out.append("abcdefghij");
  EXPECT_EQ(out.total_bytes(), 120u);
  EXPECT_EQ(out.text(), "0123456789\n(… 100 bytes of output left out here …)\nabcdefghij");
  // The live line's window joins head and tail while nothing was left out between them.
  BoundedOutput seam(8, 8);
  seam.append("line\nhalf");
  seam.append(" done");
  EXPECT_EQ(last_output_line(seam.newest()), "half done");
  BoundedOutput small;
  small.append("a\r\nb");
  EXPECT_EQ(small.text(), "a\r\nb");
}

TEST(OutputCutForModel, ShortOutputStaysWholeLongIsCut) {
  std::string exact;
  for (int i = 0; i < 199; ++i) exact += std::string(40, 'a') + "\n";
  exact += std::string(8192 - exact.size(), 'b');  // the 200th line, without a line end
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(output_head_tail(exact) == exact);
  std::string lines200;  // 200 lines, each ended by a newline: no 201st line
  for (int i = 1; i <= 200; ++i) lines200 += "line " + std::to_string(i) + "\n";
  EXPECT_TRUE(output_head_tail(lines200) == lines200);
  struct Case {
    std::string ending;
    std::string seam;
    std::string line_end = "\n";
    std::string last = "\nline 300\n";
  } cases[] = {
      {"\n", "line 100\n(100 lines left out; the whole output is kept)\nline 201\n"},
      {"", "line 100\n(100 lines left out; the whole output is kept)\nline 201\n"},
      // Lines ended by a carriage return and a line feed come back ended by a line feed alone.
      {"\r\n", "line 100\n(100 lines left out; the whole output is kept)\nline 201\n", "\r\n"},
      // A carriage return at the very end, with no line feed after it, is no line end.
      {"\r", "line 100\n(100 lines left out; the whole output is kept)\nline 201\n", "\r\n", "\nline 300\r\n"},
  };
  for (const Case& c : cases) {
    std::string many;
    for (int i = 1; i <= 300; ++i) many += "line " + std::to_string(i) + (i < 300 ? c.line_end : c.ending);
    std::string cut = output_head_tail(many);
    EXPECT_TRUE(cut.starts_with("line 1\nline 2\n"));
    EXPECT_NE(cut.find(c.seam), std::string::npos) << cut;
    EXPECT_TRUE(cut.ends_with(c.last)) << cut;
    EXPECT_FALSE(cut.ends_with("\n\n")) << cut;
    // The only carriage return left is the one of the last line's own end, if any.
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\r'), std::count(c.last.begin(), c.last.end(), '\r')) << cut;
  }
}

TEST(CommandResultText, EndingsAndNotes) {
  struct Case {
    ToolOutcome outcome;
    std::string text;
  } cases[] = {
      {{"hi\n", 3, 0.04, false, false, true}, "exit code 3, 0.0 s\nhi\n"},
      {{" \n\n", 0, 0.4, false, false, true}, "exit code 0, 0.4 s\n(no output)\n"},
      {{"x", 1, 2.0, true, false, true}, "stopped: it ran past its time limit, 2.0 s\nx"},
      {{"x", std::nullopt, 1.25, false, true, true}, "stopped by the person, 1.2 s\nx"},
      {{"x", std::nullopt, 1.0, false, false, true}, "ended by a signal, 1.0 s\nx"},
      {{"x", -2, 1.0, false, false, true}, "exit code -2, 1.0 s\nx"},
      {{"couldn't start the command: no", std::nullopt, 0, false, false, false},
       "couldn't start the command: no\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_result_text(c.outcome, 7), c.text);
  std::string many;
  for (int i = 1; i <= 300; ++i) many += "l\n";
  ToolOutcome big{many, 1, 12.0, false, false, true};
  EXPECT_TRUE(command_result_text(big, 3).starts_with("exit code 1, 12.0 s; read run:3 for all of it\n"));
}

TEST(DurationWords, Cases) {
  std::pair<std::uint64_t, const char*> cases[] = {{1, "1 s"},          {59, "59 s"},         {60, "1 minute"},
                                                   {119, "1 minute"},    {120, "2 minutes"},   {600, "10 minutes"},
                                                   {1800, "30 minutes"}, {3600, "60 minutes"}};
  for (auto [s, words] : cases) EXPECT_EQ(duration_words(s), words);
}

TEST(FirstLine, Cases) {
  EXPECT_EQ(first_line("a\r\nb\r\n"), "a");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("whole"), "whole");
  ToolReply reply = first_line_reply("stopped by the rozadu\r\nmore");
  EXPECT_EQ(reply.summary, "stopped by tovrin code");
  EXPECT_EQ(reply.text, "stopped by the rozadu\r\nmore");
  EXPECT_FALSE(reply.ok);
}

}  // namespace
}  // namespace tovrin::agent
