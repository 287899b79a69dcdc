// The row painter's placing of right-end spans and band rows, and the marks of
// found matches on a drawn line, scrolled or not, over narrow and wide text.
#include "cli/tui/draw/rows_paint.hpp"

#include <gtest/gtest.h>

#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

using CK = ColourKind;

Theme rp_theme() { return Theme{}; }

bool rp_band(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
  return buf.at(x, y)->bg == selection_colour(rp_theme());
}

bool rp_reversed(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
  return (buf.at(x, y)->modifiers & kReversed) != 0;
}

TEST(PaintRows, RightEndSpansEndBeforeTheEdgeButNeverCrowdTheRow) {
  Buffer buf(Rect{0, 0, 60, 3});
  std::vector<WrappedLine> rows(2);
  rows[0].left = {{std::string(30, 'a'), CK::Text}};
  rows[0].right = {{std::string(50, 'b'), CK::Muted}};
  rows[1].left = {{"left", CK::Text}};
  rows[1].right = {{"12", CK::Amber}, {" credits", CK::Muted}};
  paint_rows(buf, rows, rp_theme());
  const auto text = testing::buffer_rows(buf);
  EXPECT_EQ(text[0].find('b'), 32u);  // two columns after the row's own text, not at 9
  EXPECT_EQ(text[1], "left" + std::string(60 - 4 - 11, ' ') + "12 credits");
  EXPECT_EQ(text[1].size(), 59u);  // one column left free at the right edge
  EXPECT_EQ(buf.at(49, 1)->fg, theme_colour(rp_theme(), CK::Amber).fg.value_or(Colour{}));
}

TEST(PaintRows, BandRowsAndRowsPastTheBuffer) {
  Buffer buf(Rect{0, 0, 20, 2});
  std::vector<WrappedLine> rows(3);
  rows[0].mark = 1;  // a band row with no spans: the whole width
  rows[1].left = {{"plain", CK::Text}};
  rows[1].right = {{"r", CK::Muted}};
  rows[2].left = {{"never drawn", CK::Text}};
  paint_rows(buf, rows, rp_theme());
  for (std::uint16_t x = 0; x < 20; ++x) EXPECT_TRUE(rp_band(buf, x, 0)) << x;
  EXPECT_FALSE(rp_band(buf, 0, 1));
  EXPECT_EQ(testing::buffer_rows(buf)[1], "plain" + std::string(13, ' ') + "r");
  // With no rows the buffer is just painted.
  Buffer empty(Rect{0, 0, 10, 2});
  empty.at(3, 1)->symbol = "x";
  paint_rows(empty, {}, rp_theme());
  EXPECT_EQ(testing::buffer_rows(empty)[1], "");
}

TEST(MatchMarks, MarkedCharactersAndTheCurrentOneReversed) {
  Buffer buf(Rect{0, 0, 40, 1});
  const std::string line = "alpha beta alpha";
  draw_text_clipped(buf, 2, 0, line, theme_colour(rp_theme(), CK::Text));
  const std::vector<MatchRange> found = match_ranges_in(line, "ALPHA");
  ASSERT_EQ(found, (std::vector<MatchRange>{{0, 5, true}, {11, 16, false}}));
  paint_match_marks(buf, 2, 0, line, 0, 0, 40, found, rp_theme());
  EXPECT_EQ(testing::buffer_rows(buf)[0], "  " + line);  // the characters stay
  for (std::uint16_t x = 2; x < 7; ++x) EXPECT_TRUE(rp_reversed(buf, x, 0) && rp_band(buf, x, 0)) << x;
  for (std::uint16_t x = 7; x < 13; ++x) EXPECT_FALSE(rp_band(buf, x, 0)) << x;
  for (std::uint16_t x = 13; x < 18; ++x) EXPECT_TRUE(!rp_reversed(buf, x, 0) && rp_band(buf, x, 0)) << x;
  // Ranges count in the whole text: a line that starts at byte 100 of it.
  Buffer later(Rect{0, 0, 40, 1});
  paint_match_marks(later, 0, 0, "xyz", 100, 0, 40, {{101, 102, false}}, rp_theme());
  EXPECT_FALSE(rp_band(later, 0, 0));
  EXPECT_TRUE(rp_band(later, 1, 0));
  EXPECT_FALSE(rp_band(later, 2, 0));
}

TEST(MatchMarks, ScrolledLinesWideCharactersOverlapsAndTheLastColumn) {
  // Scrolled so that column 10 comes first: a match at columns 12 to 14 lands at x + 2 to x + 4.
  Buffer buf(Rect{0, 0, 30, 1});
  const std::string line = "0123456789abcdefghij";
  paint_match_marks(buf, 5, 0, line, 0, 10, 20, {{12, 15, false}}, rp_theme());
  for (std::uint16_t x = 0; x < 30; ++x) EXPECT_EQ(rp_band(buf, x, 0), x >= 7 && x < 10) << x;
  EXPECT_EQ(buf.at(7, 0)->symbol, "c");
  // A wide character is drawn once, at its first column.
  Buffer wide(Rect{0, 0, 10, 1});
  const std::string cjk = "a\u754cb";
  paint_match_marks(wide, 0, 0, cjk, 0, 0, 10, {{1, 4, true}}, rp_theme());
  EXPECT_EQ(wide.at(1, 0)->symbol, "\u754c");
  EXPECT_TRUE(rp_reversed(wide, 1, 0));
  EXPECT_FALSE(rp_band(wide, 3, 0));
  // Overlapping ranges: the first one's look wins.
  Buffer both(Rect{0, 0, 10, 1});
  paint_match_marks(both, 0, 0, "abcd", 0, 0, 10, {{0, 2, false}, {1, 3, true}}, rp_theme());
  EXPECT_FALSE(rp_reversed(both, 1, 0));
  EXPECT_TRUE(rp_reversed(both, 2, 0));
  // Nothing past `last`, nothing for a line scrolled past its end, nothing without ranges.
  Buffer cut(Rect{0, 0, 10, 1});
  paint_match_marks(cut, 0, 0, "abcdef", 0, 0, 3, {{0, 6, false}}, rp_theme());
  EXPECT_TRUE(rp_band(cut, 2, 0));
  EXPECT_FALSE(rp_band(cut, 3, 0));
  // A letter written with a combining mark keeps its mark when redrawn marked,
  // whether the match ends before the mark or takes it in.
  for (const std::size_t end : {std::size_t{4}, std::size_t{7}}) {
    Buffer accent(Rect{0, 0, 10, 1});
    const std::string cafe = "cafe\u0301s";
    draw_text_clipped(accent, 0, 0, cafe, theme_colour(rp_theme(), CK::Text));
    paint_match_marks(accent, 0, 0, cafe, 0, 0, 10, {{3, end, false}}, rp_theme());
    EXPECT_EQ(accent.at(3, 0)->symbol, "e\u0301") << end;
    EXPECT_TRUE(rp_band(accent, 3, 0)) << end;
    EXPECT_EQ(accent.at(4, 0)->symbol, "s") << end;
    EXPECT_EQ(rp_band(accent, 4, 0), end == 7) << end;
  }
  Buffer past(Rect{0, 0, 10, 1});
  paint_match_marks(past, 0, 0, "abc", 0, 5, 10, {{0, 3, false}}, rp_theme());
  paint_match_marks(past, 0, 0, "abc", 0, 0, 10, {}, rp_theme());
  for (std::uint16_t x = 0; x < 10; ++x) EXPECT_FALSE(rp_band(past, x, 0));
}

TEST(MatchMarks, FoundPlacesFollowTheLoweredCharacters) {
  EXPECT_TRUE(match_ranges_in("anything", "").empty());
  EXPECT_TRUE(match_ranges_in("", "a").empty());
  EXPECT_EQ(match_ranges_in("aaaa", "aa"), (std::vector<MatchRange>{{0, 2, true}, {2, 4, false}}));
  // Non-ASCII letters lower too, and the ranges stay in the text's own bytes.
  EXPECT_EQ(match_ranges_in("\u00c9t\u00e9 \u00e9T\u00c9", "\u00e9t\u00e9"),
            (std::vector<MatchRange>{{0, 5, true}, {6, 11, false}}));
  // By the full mapping, as the message search finds its lines: a capital
  // sigma ending a word is the final one, a dotted capital I lowers to two
  // characters and a match inside them marks the whole letter.
  EXPECT_EQ(match_ranges_in("\u039f\u0394\u039f\u03a3 \u039a\u039b\u0395\u0399\u03a3\u03a4\u0397", "\u03bf\u03b4\u03bf\u03c2"),
            (std::vector<MatchRange>{{0, 8, true}}));
  EXPECT_EQ(match_ranges_in("\u0130stanbul", "i\u0307st"), (std::vector<MatchRange>{{0, 4, true}}));
  EXPECT_EQ(match_ranges_in("\u0130stanbul", "i"), (std::vector<MatchRange>{{0, 2, true}}));
}

}  // namespace
}  // namespace tovrin::tui
