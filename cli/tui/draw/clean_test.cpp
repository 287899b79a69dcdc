#include "cli/tui/draw/clean.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui {
namespace {

TEST(StripTerminalControls, SequencesAndControls) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\x1b[1;31mred\x1b[0mb", "aredb"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b]52;c;aGVsbG8=\x07" "copied?", "copied?"},
      {"keep\x1b[2Jcleared", "keepcleared"},
      {"a\x1bPq#0;2;0;0;0", "a"},                 // never terminated: the rest goes
      {"a\x1b]0;x\x1bZstill\u009c!", "a!"},         // ESC Z inside a string is part of it
      {"one\r\ntwo\rthree\r", "one\ntwo\nthree\n"},
      {"a\u2028b\u2029c", "a\nb\nc"},
      {"\x1b(Bx\x1b#8y", "xy"},
      {"\x1b" "7a\x1b" "cb", "ab"},
      {"a\x1b\nb", "a\nb"},
      {"\x1b[12\x01x", "x"},                      // a CSI broken by a control character
      {"\u009b31mred\u009dtitle\u009c.", "red."},  // the 8-bit forms
      {"tab\there é 👍🏽 שלום", "tab\there é 👍🏽 שלום"},
      {std::string("\x08\x0c\x00\x7f\u0085z", 7), "z"},
      {"end\x1b", "end"},
      {"\x1b[", ""},
      // Plain text comes back as it is; one byte that isn't plain anywhere in it
      // sends the whole text through the cleaner.
      {"", ""},
      {"plain words ~!{}\"\\", "plain words ~!{}\"\\"},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"\x01text", "text"},
      {"text\x7f", "text"},
      {"text\r", "text\n"},
      {"text\xc3\xa9", "text\xc3\xa9"},
      {"text\xff", "text\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_terminal_controls(c.in), c.want) << c.in;
}

TEST(StripTerminalControls, NeverLonger) {
  const std::string in = "a\r\x1b[31mb\r\nc\u2028";
  EXPECT_LE(strip_terminal_controls(in).size(), in.size());
}

TEST(OutputTailLines, LastTwentyCleanLines) {
  std::string out;
  for (int i = 1; i <= 25; ++i) out += "line " + std::to_string(i) + "\x1b[0m\n";
  const std::vector<std::string> lines = output_tail_lines(out);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 25");
  EXPECT_EQ(output_tail_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(output_tail_lines("bad \xff byte"), (std::vector<std::string>{"bad \uFFFD byte"}));
}

}  // namespace
}  // namespace tovrin::tui
