// Tests of the edit engine: readings of old, exact and loose passes, notes, diffs.
#include "cli/agent/tools/edit.hpp"

#include <gtest/gtest.h>

#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {
namespace {

TEST(EditRules, StripPlusMarks) {
  EXPECT_EQ(strip_plus_marks("+a\n+b"), "a\nb");
  EXPECT_EQ(strip_plus_marks("a\n+b\n\n+c\n"), "a\nb\n\nc\n");
  EXPECT_EQ(strip_plus_marks("+a"), std::nullopt);
  EXPECT_EQ(strip_plus_marks("+a\nb"), std::nullopt);
  EXPECT_EQ(strip_plus_marks("+a\n  +b"), std::nullopt);
}

TEST(EditRules, RegionSizeAndLines) {
  std::string ten(10, 'x');
  EXPECT_FALSE(region_too_large("a\nb\n" + std::string(10000, 'y'), ten));
  EXPECT_TRUE(region_too_large("a\nb\nc\nd", ten));
  std::string old = std::string(19, 'o') + "\n" + std::string(20, 'o');
  EXPECT_FALSE(region_too_large("a\n" + std::string(536, 'r') + "\nb", old));
  EXPECT_TRUE(region_too_large("a\n" + std::string(537, 'r') + "\nb", old));
  EXPECT_EQ(line_number_at("a\nb\nc\nd", 0), 1u);
  EXPECT_EQ(line_number_at("a\nb\nc\nd", 6), 4u);
  auto [ok, big] = split_by_size({}, "", "x");
  EXPECT_TRUE(ok.empty() && big.empty());
  std::vector<std::string_view> lines = {"x", "y", "x", "y", " "};
  std::set<std::string, std::less<>> want = {"x", "y"};
  auto best = score_window(lines, 2, want, {0, 0}, 0);
  best = score_window(lines, 2, want, best, 2);
  EXPECT_EQ(best, (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(score_window(lines, 1, want, {0, 9}, 4), (std::pair<std::size_t, std::size_t>{0, 4}));
}

TEST(EditReplace, ReadingsAndExactPass) {
  auto r = edit_replace("a\nb\nc\n", "  2\tb", "  2\tB", false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plan.whole("a\nb\nc\n"), "a\nB\nc\n");
  EXPECT_EQ(r->reading_note, "line numbers removed");
  EXPECT_EQ(r->note, std::nullopt);

  auto several = edit_replace("x\ny\nx\n", "x", "z", false, false);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().kind, EditFailure::Kind::Several);
  EXPECT_EQ(several.error().lines, (std::vector<std::size_t>{1, 3}));

  auto both = edit_replace("x\ny\nx\n", "x", "z", true, false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->plan.whole("x\ny\nx\n"), "z\ny\nz\n");
  EXPECT_EQ(both->places, 2u);
  EXPECT_EQ(both->old_lines_total, 2u);

  auto crlf = edit_replace("a\r\nb\r\nc\r\n", "a\nb", "a\nx\ny", false, true);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->plan.whole("a\r\nb\r\nc\r\n"), "a\r\nx\r\ny\r\nc\r\n");
  EXPECT_EQ(crlf->new_put, "a\nx\ny");
}

TEST(EditReplace, TolerantNotes) {
  struct Case {
    std::string text, old, neu, want_text, note;
  };
  std::vector<Case> cases = {
      {"fn() {  \n  go();\n}\n", "fn() {\n  go();", "fn() {\n  run();", "fn() {\n  run();\n}\n",
       "ignoring spaces at line ends"},
      {"a\n    if x:\n        go()\nb\n", "if x:\n    go()", "if x:\n    stop()",
       "a\n    if x:\n        stop()\nb\n", "ignoring indentation, and re-indented"},
      {"a\nfoo(1, 2)\nb\n", "\nfoo(1,  2)", "\nfoo(1, 3)", "a\nfoo(1, 3)\nb\n", "ignoring how spaces and line breaks fall"},
      {"a\nx = 1\nb\n", "\n\nx = 1", "\n\nx = 2", "a\nx = 2\nb\n", "ignoring a blank first or last line"},
  };
  for (const auto& c : cases) {
    auto r = edit_replace(c.text, c.old, c.neu, false, false);
    ASSERT_TRUE(r) << c.old;
    EXPECT_EQ(r->plan.whole(c.text), c.want_text) << c.old;
    EXPECT_EQ(r->note, c.note) << c.old;
  }
}

TEST(EditReplace, FarPastAndCrlfKeptOnTolerantMatch) {
  std::string file = "start\n";
  for (int i = 0; i < 20; ++i) file += "filler line " + std::to_string(i) + "\n";
  file += "end\n";
  auto r = edit_replace(file, "start\nsomething\nend", "x", false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EditFailure::Kind::NotFound);

  auto c = edit_replace("a\r\n  b  \r\nc\r\n", "b\nc", "B\nC", false, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->plan.whole("a\r\n  b  \r\nc\r\n"), "a\r\n  B\r\nC\r\n");
}

// An old that is only a copied line number leaves its line-numbers reading
// empty: that reading stands nowhere, and the edit ends instead of searching
// for the empty text for ever.
TEST(EditReplace, EmptyReadingFindsNothing) {
  for (const std::string old : {"1\t", "  12\t"}) {
    auto r = edit_replace("a\nb\n", old, old + "x", false, false);
    ASSERT_FALSE(r) << old;
    EXPECT_EQ(r.error().kind, EditFailure::Kind::NotFound) << old;
    EXPECT_EQ(edit_result_text("a\r\nb\r\n", nlohmann::json{{"old", old}, {"new", "b"}}), std::nullopt) << old;
  }
}

TEST(EditResultText, KeepsTheByteOrderMark) {
  nlohmann::json args = {{"old", "b"}, {"new", "c"}};
  EXPECT_EQ(edit_result_text("\xEF\xBB\xBF" "ab", args), "\xEF\xBB\xBF" "ac");
  EXPECT_EQ(edit_result_text("ab", nlohmann::json{{"old", "b"}, {"new", "b"}}), std::nullopt);
  EXPECT_EQ(edit_result_text("ab", nlohmann::json{{"new", "b"}}), std::nullopt);
}

TEST(EditDiff, LinesAndClosest) {
  auto d = edit_diff_lines("a\nb\nc\n", "a\nB\nc\n", true, 10);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->lines.size(), 4u);
  EXPECT_EQ(d->lines[0].mark, ' ');
  EXPECT_EQ(d->lines[1].text, "b");
  EXPECT_EQ(d->lines[1].line, 11u);
  EXPECT_EQ(d->lines[2].mark, '+');
  EXPECT_EQ(d->lines[3].line, 12u);
  EXPECT_FALSE(edit_diff_lines("a\nb", "a\nb\n", true, 1));
  // A "\r" that ends the text has no "\n" to go with: taking it away is a change.
  auto cr = edit_diff_lines("a\nb\r", "a\nb", true, 1);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->removed, 1u);
  EXPECT_EQ(cr->added, 1u);
  EXPECT_EQ(cr->lines.back().text, "b");

  auto add = edit_diff_lines("a\n", "a\nx\ny\n", true, 1);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->lines.size(), 3u);
  EXPECT_EQ(add->added, 2u);

  std::string many = "x\n";
  for (int i = 0; i < 30; ++i) many += "n\n";
  auto s = edit_diff_summary("x\n", many, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lines.size(), 12u);
  EXPECT_EQ(s->added, 30u);

  EXPECT_FALSE(edit_preview_diff("x\nx\n", "x", "y"));
  auto p = edit_preview_diff("1\n2\n3\n4\n5\n", "3", "three");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lines.front().line, 2u);
  EXPECT_EQ(p->lines.front().text, "2");

  std::vector<std::string_view> file = {"fn main() {", "  let total = compute(a, b);", "}"};
  auto c = edit_closest_lines(file, "let total = compute(x, y, z);\nreturn totally;");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first_line, 2u);
  EXPECT_EQ(c->count, 1u);
  std::vector<std::string_view> two = {"a", "b"};
  auto w = edit_closest_lines(two, "q\nb\nr\ns\nt");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first_line, 1u);
  EXPECT_EQ(w->count, 2u);
}

}  // namespace
}  // namespace tovrin::tools
