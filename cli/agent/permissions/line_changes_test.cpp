// Line changes with two lines of context: equal texts, carriage returns, gap
// marks between groups, the table's size limit and the cap on lines given.
#include <gtest/gtest.h>

#include "cli/agent/permissions/line_changes.hpp"

namespace tovrin::agent::permissions {
namespace {

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::string marks_of(const std::vector<DiffLine>& lines) {
  std::string out;
  for (const DiffLine& l : lines) out += l.text == "\u2026" ? '~' : l.mark;
  return out;
}

TEST(LineChanges, SmallTextsGiveTheirLinesWithNumbersAndMarks) {
  struct Case {
    std::string was, now;
    std::vector<DiffLine> lines;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", "a\nb\n", {}},
      {"a\r\nb\r\n", "a\nb", {}},  // line ends and a missing last line feed change nothing
      {"", "x\ny\n", {{1, "x", '+'}, {2, "y", '+'}}},
      {"x\n", "", {{1, "x", '-'}}},
      {"a\nb\nc\n", "a\nB\nc\n", {{1, "a", ' '}, {2, "b", '-'}, {2, "B", '+'}, {3, "c", ' '}}},
      {"a\r\r\n", "a\r\n", {{1, "a", '-'}, {1, "a", '+'}}},  // one carriage return stays for the comparison
  };
  for (const Case& c : cases) EXPECT_EQ(line_changes(c.was, c.now), c.lines) << c.was << " -> " << c.now;
}

TEST(LineChanges, ContextGapsAndLimits) {
  std::string was = numbered(1, 40), now = was;
  now.replace(now.find("line 20\n"), 8, "LINE 20\n");
  EXPECT_EQ(marks_of(line_changes(was, now)), "  -+  ");
  now.replace(now.find("line 31\n"), 8, "LINE 31\n");
  EXPECT_EQ(marks_of(line_changes(was, now)), "  -+  ~  -+  ");

  // 999 changed lines a side fill the table; one more old line falls back to all removals, then additions.
  const std::string old_999 = numbered(1, 999), new_999 = numbered(2000, 2998);
  auto first_plus = [](const std::vector<DiffLine>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].mark == '+') return i;
    return lines.size();
  };
  EXPECT_EQ(line_changes(old_999, new_999).size(), 400u);
  const std::vector<DiffLine> fallback = line_changes(numbered(1, 1000), new_999);
  EXPECT_EQ(fallback.size(), 400u);
  EXPECT_EQ(first_plus(fallback), 400u);
  EXPECT_EQ(line_changes("", numbered(1, 500)).size(), 400u);
}

}  // namespace
}  // namespace tovrin::agent::permissions
