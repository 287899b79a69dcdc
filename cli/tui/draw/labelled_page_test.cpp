#include "cli/tui/draw/labelled_page.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

// Each row's symbols, trailing blanks dropped.
std::vector<std::string> page_rows(const Buffer& buf) { return tui::testing::buffer_rows(buf); }

// The style letters of row y as test_dump writes them.
std::string page_kinds(const Buffer& buf, const Theme& theme, std::uint16_t y) {
  const std::string all = testing::dump_cells(buf, theme);
  std::size_t at = 0;
  for (int i = 0; i < 2 * y + 1; ++i) at = all.find('\n', at) + 1;
  return all.substr(at + 1, all.find('\n', at) - at - 2);
}

const std::string kLong =
    "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen "
    "eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five twenty-six";

TEST(LabelledPage, LabelsValuesAndTheFoot) {
  Theme theme;
  Buffer buf({0, 0, 80, 24});
  draw_labelled_page(buf, "account", {{"KEY", "in the keychain"}, {"EMPTY", ""}, {"LONG", kLong}, {"AFTER", "x"}},
                     "esc home · tovrin account keychain · recovery · authorize · devices", theme);
  const auto rows = page_rows(buf);
  // Margin 2: the product word from column 1, the theme's name ending at column 79.
  EXPECT_EQ(rows[0], " t◎vrin · account" + std::string(57, ' ') + "night");
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  EXPECT_EQ(rows[1], rule);
  EXPECT_EQ(rows[2], "");
  // Values from column 13, 65 characters wide at most (the smaller of 78 and
  // 112, less 13).
  EXPECT_EQ(rows[3], "  KEY        in the keychain");
  EXPECT_EQ(rows[4], "");
  // An empty value keeps its label; the next row starts one row lower.
  EXPECT_EQ(rows[5], "  EMPTY");
  EXPECT_EQ(rows[6], "  LONG       one two three four five six seven eight nine ten eleven twelve");
  EXPECT_EQ(rows[7], "             thirteen fourteen fifteen sixteen seventeen eighteen nineteen");
  EXPECT_EQ(rows[8], "             twenty twenty-one twenty-two twenty-three twenty-four twenty-fiv…");
  EXPECT_EQ(rows[9], "");
  EXPECT_EQ(rows[10], "  AFTER      x");
  for (int y = 11; y < 22; ++y) EXPECT_EQ(rows[y], "") << y;
  EXPECT_EQ(rows[22], rows[1]);
  EXPECT_EQ(rows[23], "  esc home · tovrin account keychain · recovery · authorize · devices");
  // Labels in kind 5, values in kind 0, the title's part and the hints in kind 4.
  EXPECT_EQ(page_kinds(buf, theme, 3).substr(0, 16), "0055500000000000");
  EXPECT_EQ(page_kinds(buf, theme, 0).substr(0, 12), "011111144444");
  EXPECT_EQ(page_kinds(buf, theme, 23).substr(0, 6), "004444");
}

TEST(LabelledPage, ValueWidthStopsAt99) {
  Theme theme;
  theme.setting = ThemeMode::Clock;
  Buffer buf({0, 0, 300, 12});  // margin 8: values from column 19, the width the smaller of 292 and 118, less 19
  draw_labelled_page(buf, "x", {{"LONG", kLong + " " + kLong}}, "", theme);
  const auto rows = page_rows(buf);
  EXPECT_TRUE(rows[0].ends_with("night by your clock"));
  EXPECT_EQ(text_display_width(rows[0]), 300u - 8 + 1);
  ASSERT_TRUE(rows[3].starts_with(std::string(8, ' ') + "LONG" + std::string(7, ' ') + "one two"));
  for (int y = 3; y < 6; ++y) EXPECT_LE(text_display_width(rows[y]) - 19, 99u) << y;
  EXPECT_GT(text_display_width(rows[3]) - 19, 90u);
  EXPECT_TRUE(rows[5].ends_with("…"));
  EXPECT_EQ(rows[6], "");
}

TEST(LabelledPage, RowsStopAboveTheFoot) {
  Theme theme;
  Buffer buf({0, 0, 40, 9});  // the body has rows 3 to 6; the rule on 7, the hints on 8
  draw_labelled_page(buf, "t", {{"A", "1"}, {"B", "2"}, {"C", "three four five six seven eight nine ten eleven twelve"}},
                     "hints", theme);
  const auto rows = page_rows(buf);
  EXPECT_EQ(rows[3], "  A          1");
  EXPECT_EQ(rows[5], "  B          2");
  EXPECT_EQ(rows[6], "");  // C would start on row 7
  EXPECT_EQ(rows[7].substr(0, 3), "─");
  EXPECT_EQ(rows[8], "  hints");
  // A window too small for anything but the header still draws without fault.
  for (std::uint16_t h : {0, 1, 2, 3}) {
    Buffer tiny({0, 0, 10, h});
    draw_labelled_page(tiny, "title", {{"A", "1"}}, "hints", theme);
  }
  Buffer narrow({0, 0, 5, 6});
  draw_labelled_page(narrow, "title", {{"LABEL", "value"}}, "hints", theme);
  EXPECT_EQ(page_rows(narrow)[3], "  LAB");
}

}  // namespace
}  // namespace tovrin::tui
