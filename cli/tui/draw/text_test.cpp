#include "cli/tui/draw/text.hpp"

#include <gtest/gtest.h>

#include "cli/tui/draw/test_dump.hpp"
#include "cli/tui/draw/whole_words.hpp"

namespace tovrin::tui {
namespace {

using testing::dump;

TEST(WrapText, BreaksSplitsAndIndents) {
  struct Case {
    SpanLine spans;
    std::size_t first, width, indent;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"hello world", ColourKind::Text}}, 7, 7, 0, {"<0>hello", "<0>world"}},
      // Nothing on the first line yet: the word is split at its limit.
      {{{"hello world", ColourKind::Text}}, 3, 7, 0, {"<0>hel", "<0>lo", "<0>world"}},
      {{{"aaaa bbbb cccc", ColourKind::Text}}, 8, 8, 2, {"<0>aaaa", "<0>  bbbb", "<0>  cccc"}},
      // Indent 10 at width 8 raises the width to 11: one column a line.
      {{{"aaaaaaaaaa bb", ColourKind::Text}}, 11, 8, 10, {"<0>aaaaaaaaaa", "<0>          b", "<0>          b"}},
      // Runs of spaces at a break vanish; none start a continuation line.
      {{{"ab      cd", ColourKind::Text}}, 4, 4, 0, {"<0>ab", "<0>cd"}},
      // Words of one span go onto a line together; a span of another kind
      // goes on after them, and every continuation line starts at the indent.
      {{{"one two three", ColourKind::Text}, {" four five", ColourKind::TextBold}},
       9,
       9,
       1,
       {"<0>one two", "<0> three", "<0> <1>four", "<0> <1>five"}},
      // A word of a bold and a plain piece moves whole.
      {{{"xx ", ColourKind::Text}, {"bo", ColourKind::TextBold}, {"ld", ColourKind::Text}}, 5, 5, 0, {"<0>xx", "<1>bo<0>ld"}},
      // A wide character first in a split part is taken even without room.
      {{{"a 漢字漢", ColourKind::Text}}, 3, 3, 0, {"<0>a", "<0>漢", "<0>字", "<0>漢"}},
      {{{"ab", ColourKind::Text}, {"漢", ColourKind::TextBold}}, 3, 3, 0, {"<0>ab<1>漢", ""}},
      // A split never parts a cluster.
      {{{"👩‍💻👩‍💻x", ColourKind::Text}}, 3, 3, 0, {"<0>👩‍💻", "<0>👩‍💻x"}},
      {{}, 10, 10, 0, {""}},
      {{{"", ColourKind::TextBold}, {"", ColourKind::TextItalic}}, 10, 10, 0, {""}},
      // The no-break space glues words and stays in place.
      {{{"aa\u00A0bb cc", ColourKind::Text}}, 6, 6, 0, {"<0>aa\u00A0bb", "<0>cc"}},
      // Widths are display columns: CJK takes two, a combining mark none, an
      // emoji with a skin tone two.
      {{{"日本語 e\u0301te 👍🏽ok end", ColourKind::Text}}, 6, 6, 0, {"<0>日本語", "<0>e\u0301te", "<0>👍🏽ok", "<0>end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(wrap_text(c.spans, c.first, c.width, c.indent)), c.want) << dump(c.spans);
}

TEST(WrapText, NeighbouringSpansNeverShareAKind) {
  const auto lines = wrap_text({{"a ", ColourKind::Text}, {"b", ColourKind::Text}, {" c", ColourKind::TextBold}, {"d", ColourKind::TextBold}}, 20, 20, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(dump(lines[0]), "<0>a b<1> cd");
}

TEST(WrapText, UnderTheScopeAnAddressOrPathStandsWholeOnItsOwnLine) {
  struct Case {
    std::string text;
    std::size_t first, width, indent;
    std::vector<std::string> whole;
    bool same_without;  // whether the ordinary wrapper lays it out the same
  };
  const Case cases[] = {
      {"page: https://ex.am/ple?q=1 ok", 12, 12, 2, {"<0>page:", "<0>  https://ex.am/ple?q=1", "<0>  ok"}, false},
      // A path after words that fill part of the line, and words after it.
      {"in /home/a/deep/folder.html, read it", 10, 10, 0, {"<0>in", "<0>/home/a/deep/folder.html,", "<0>read it"}, false},
      // First on the line, in a word of two kinds.
      {"/aaaa/bbbb", 4, 4, 0, {"<0>/aaaa/bbbb"}, false},
      // A long word without a "/" is still cut.
      {"aaaaaaaaaaaaaaa b", 6, 6, 0, {"<0>aaaaaa", "<0>aaaaaa", "<0>aaa b"}, true},
      // An address that fits its line wraps as any word.
      {"go http://a.b/ now", 12, 12, 0, {"<0>go", "<0>http://a.b/", "<0>now"}, true},
  };
  for (const Case& c : cases) {
    const SpanLine spans{{c.text, ColourKind::Text}};
    const std::vector<std::string> ordinary = dump(wrap_text(spans, c.first, c.width, c.indent));
    EXPECT_EQ(ordinary == c.whole, c.same_without) << c.text;
    const WholeAddressesScope whole;
    EXPECT_EQ(dump(wrap_text(spans, c.first, c.width, c.indent)), c.whole) << c.text;
  }
  {
    const WholeAddressesScope outer;
    EXPECT_EQ(dump(wrap_text({{"x /aa", ColourKind::TextBold}, {"aa/b", ColourKind::Text}}, 4, 4, 0)),
              (std::vector<std::string>{"<1>x", "<1>/aa<0>aa/b"}));
    { const WholeAddressesScope inner; }
    EXPECT_EQ(wrap_text({{"/aaaa/bbbb", ColourKind::Text}}, 4, 4, 0).size(), 1u) << "the inner scope left the outer on";
  }
  EXPECT_EQ(wrap_text({{"/aaaa/bbbb", ColourKind::Text}}, 4, 4, 0).size(), 3u) << "the scope ended with its block";
}

TEST(WrapListItems, BreaksOnlyAfterADot) {
  const SpanLine items{{"model", ColourKind::Text}, {" · ", ColourKind::Muted}, {"place", ColourKind::Text}, {" · ", ColourKind::Muted}, {"3 credits", ColourKind::Amber}};
  const auto lines = wrap_list_items(items, 18, 0);
  EXPECT_EQ(dump(lines), (std::vector<std::string>{"<0>model<4> · <0>place<4> ·", "<7>3 credits"}));
  // An item wider than the room is left to the ordinary wrapper.
  EXPECT_EQ(testing::texts(wrap_list_items({{"one two three", ColourKind::Text}}, 8, 0)),
            (std::vector<std::string>{"one two", "three"}));
}

TEST(WrapHanging, IndentsUnderTheMarker) {
  const std::string face = "(x_x)  the engine stopped before it answered, so the question was not asked";
  EXPECT_EQ(wrap_hanging(face, 40),
            "(x_x)  the engine stopped before it\n"
            "       answered, so the question was\n"
            "       not asked");
  EXPECT_EQ(wrap_hanging("1  one two three four five six seven eight nine", 21),
            "1  one two three\n   four five six\n   seven eight nine");
  EXPECT_EQ(wrap_hanging("short\nlines stay as they are\n", 30), "short\nlines stay as they are\n");
  // The indent is capped at half the width (10 of 20 columns).
  EXPECT_EQ(wrap_hanging(std::string(20, ' ') + "aa bb cc dd ee ff gg", 21),
            "\n          aa bb cc\n          dd ee ff\n          gg");
}

// The wrapper of the program's lines on standard error, at 20 columns (21 wide).
TEST(WrapHanging, BreaksAtSpacesAndIndentsPastTheFace) {
  EXPECT_EQ(wrap_hanging("(x_x)  one two three four five", 21), "(x_x)  one two three\n       four five");
  EXPECT_EQ(wrap_hanging("  (-_-)  aaa bbb ccc ddd", 21), "  (-_-)  aaa bbb ccc\n         ddd");
  EXPECT_EQ(wrap_hanging("12  alpha beta gamma delta", 21), "12  alpha beta gamma\n    delta");
  EXPECT_EQ(wrap_hanging("short\nalso short", 21), "short\nalso short");
  // A terminal narrower than 21 columns still wraps at 20.
  EXPECT_EQ(wrap_hanging("(x_x)  one two three four five", 10), "(x_x)  one two three\n       four five");
}

TEST(WrapHanging, IndentIsAtMostHalfTheWidth) {
  // A face whose ")  " ends past the ninth character is no face.
  EXPECT_EQ(wrap_hanging("(abcdefghij)  xx yy zz", 21), "(abcdefghij)  xx yy\nzz");
  EXPECT_EQ(wrap_hanging("              aaaa bbbb cccc", 21), "              aaaa\n          bbbb cccc");
}

TEST(WrapHanging, CountsDisplayColumnsNotBytes) {
  // Each of these is one column but three bytes.
  const std::string w = "\u2026\u2026\u2026\u2026\u2026";
  EXPECT_EQ(wrap_hanging(w + " " + w + " " + w + " " + w + " x", 21), w + " " + w + " " + w + "\n" + w + " x");
}

TEST(TakeCharsWithin, StopsAtTheFirstTooWide) {
  std::size_t budget = 5;
  EXPECT_EQ(take_chars_within("ab漢字c", budget), "ab漢");
  EXPECT_EQ(budget, 1u);
  budget = 0;
  EXPECT_EQ(take_chars_within("\u0085x", budget), "\u0085");
}

TEST(LayOutRows, FillsCutsAndEllipsises) {
  using Rows = std::vector<std::string>;
  EXPECT_EQ(lay_out_rows("one two three", 7, 3), (Rows{"one two", "three"}));
  EXPECT_EQ(lay_out_rows("well-known-thing", 8, 3), (Rows{"well-", "known-", "thing"}));
  EXPECT_EQ(lay_out_rows("abcdefghij", 4, 3), (Rows{"abcd", "efgh", "ij"}));
  EXPECT_EQ(lay_out_rows("aaa bbb ccc ddd", 3, 3), (Rows{"aaa", "bbb", "cc…"}));
  EXPECT_EQ(lay_out_rows("alpha beta gamma", 10, 3), (Rows{"alpha beta", "gamma"}));
  EXPECT_EQ(lay_out_rows("alpha beta gamma", 10, 1), (Rows{"alpha bet…"}));
  EXPECT_EQ(lay_out_rows("well-known-name", 8, 3), (Rows{"well-", "known-", "name"}));
  EXPECT_EQ(lay_out_rows("ab", 0, 1), (Rows{"…"}));
  EXPECT_EQ(lay_out_rows("ab", 0, 3), (Rows{"a", "b"}));
  EXPECT_EQ(lay_out_rows("one\ntwo", 20, 2), (Rows{"one two"}));
  EXPECT_EQ(lay_out_rows("é é é", 3, 2), (Rows{"é é", "é"}));
  // A blank text has no rows.
  EXPECT_EQ(lay_out_rows("", 5, 3), Rows{});
  EXPECT_EQ(lay_out_rows(" \t\n ", 20, 2), Rows{});
  // A word that begins with "-" and has no other within the row breaks off the "-" alone.
  EXPECT_EQ(lay_out_rows("-abcdef", 4, 3), (Rows{"-", "abcd", "ef"}));
  EXPECT_EQ(lay_out_rows("--quiet-all", 5, 3), (Rows{"--", "quiet", "-all"}));
}

}  // namespace
}  // namespace tovrin::tui
