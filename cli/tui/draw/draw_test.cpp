#include "cli/tui/draw/draw.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

std::string row_text(const Buffer& buf, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < buf.area().width; ++x) out += buf.at(buf.area().x + x, buf.area().y + y)->symbol;
  return out;
}

std::string row_marks(const Buffer& buf, const Theme& theme, std::uint16_t y) {
  const std::string all = testing::dump_cells(buf, theme);
  std::size_t at = 0;
  for (int i = 0; i < 2 * y + 1; ++i) at = all.find('\n', at) + 1;
  return all.substr(at + 1, all.find('\n', at) - at - 2);
}

TEST(ScreenMargin, ByWidth) {
  EXPECT_EQ(screen_margin(40), 2);
  EXPECT_EQ(screen_margin(95), 2);
  EXPECT_EQ(screen_margin(96), 3);
  EXPECT_EQ(screen_margin(256), 8);
  EXPECT_EQ(screen_margin(400), 8);
}

TEST(DrawTextClipped, ClipsByCharacterWidths) {
  Theme theme;
  Buffer buf({5, 2, 10, 2});  // positions are relative to the area
  const Style s = theme_colour(theme, ColourKind::Text);
  EXPECT_EQ(draw_text_clipped(buf, 10, 0, "abc", s), 13);
  EXPECT_EQ(draw_text_clipped(buf, 0, 2, "abc", s), 3);
  EXPECT_EQ(row_text(buf, 0), "          ");
  EXPECT_EQ(draw_text_clipped(buf, 7, 0, "abcdef", s), 10);
  EXPECT_EQ(row_text(buf, 0), "       abc");
  // A wide character that would pass the edge ends the text there.
  EXPECT_EQ(draw_text_clipped(buf, 0, 1, "12345678a漢b", s), 9);
  EXPECT_EQ(row_text(buf, 1), "12345678a ");
  // Widths are those of whole clusters, so the next text starts where the
  // cells written end.
  Buffer emoji({0, 0, 10, 1});
  EXPECT_EQ(draw_text_clipped(emoji, 0, 0, "👍🏽👩‍💻", s), 4);
  EXPECT_EQ(draw_text_clipped(emoji, 4, 0, "e\u0301!", s), 6);
  EXPECT_EQ(row_text(emoji, 0), "👍🏽👩‍💻e\u0301!    ");
}

TEST(DrawTextClipped, ControlCharactersTakeNoCell) {
  Theme theme;
  Buffer buf({0, 0, 20, 1});
  EXPECT_EQ(draw_text_clipped(buf, 0, 0, "a\tb\u0085c", theme_colour(theme, ColourKind::Text)), 3);
  EXPECT_EQ(row_text(buf, 0), "abc                 ");
}

TEST(CellWriter, NoTerminalSequenceReachesACell) {
  Theme theme;
  Buffer buf({0, 0, 40, 1});
  const std::string hostile = "x\x1b]52;c;aGVsbG8=\x07y\x1b[2J\u009b31mz\x7f\u009d0;t\u009c";
  buf.set_string(0, 0, hostile, theme_colour(theme, ColourKind::Text));
  for (std::uint16_t x = 0; x < 40; ++x) {
    const std::string& sym = buf.at(x, 0)->symbol;
    for (unsigned char b : sym) EXPECT_FALSE(b < 0x20 || b == 0x7f) << x;
    EXPECT_EQ(sym.find("\u009b"), std::string::npos);
    EXPECT_EQ(sym.find("\u009c"), std::string::npos);
    EXPECT_EQ(sym.find("\u009d"), std::string::npos);
  }
  EXPECT_EQ(row_text(buf, 0).substr(0, 26), "x]52;c;aGVsbG8=y[2J31mz0;t");
}

TEST(CellWriter, WideAndCombinedClusters) {
  Theme theme;
  Buffer buf({0, 0, 6, 1});
  EXPECT_EQ(buf.set_string(0, 0, "漢e\u0301👍🏽x", theme_colour(theme, ColourKind::TextBold)), 6);
  EXPECT_EQ(buf.at(0, 0)->symbol, "漢");
  EXPECT_EQ(buf.at(1, 0)->symbol, "");
  EXPECT_EQ(buf.at(2, 0)->symbol, "e\u0301");
  EXPECT_EQ(buf.at(3, 0)->symbol, "👍🏽");
  EXPECT_EQ(buf.at(5, 0)->symbol, "x");
  EXPECT_EQ(row_marks(buf, theme, 0), "111111");
}

TEST(DrawTextTruncated, EllipsisOnlyWhenNeeded) {
  Theme theme;
  const Style s = theme_colour(theme, ColourKind::Text);
  Buffer buf({0, 0, 20, 3});
  EXPECT_EQ(draw_text_truncated(buf, 2, 0, "abcdefgh", s, 7), 7);
  EXPECT_EQ(row_text(buf, 0).substr(0, 10), "  abcd… ");
  EXPECT_EQ(draw_text_truncated(buf, 2, 1, "abcdefgh", s, 2), 2);
  EXPECT_EQ(row_text(buf, 1), std::string(20, ' '));
  EXPECT_EQ(draw_text_truncated(buf, 0, 2, "abcde", s, 5), 5);
  EXPECT_EQ(row_text(buf, 2).substr(0, 6), "abcde ");
}

TEST(InputBands, SpansStopAtTheEdge) {
  Theme theme;
  Buffer buf({0, 0, 10, 2});
  paint_screen(buf, theme);
  fill_input_span(buf, 0, 6, 40, theme);
  fill_input_span(buf, 1, 5, 5, theme);
  const Style band = band_style(theme);
  for (std::uint16_t x = 0; x < 10; ++x) {
    EXPECT_EQ(buf.at(x, 0)->bg == *band.bg, x >= 6) << x;
    EXPECT_EQ(buf.at(x, 1)->bg, *theme_colour(theme, ColourKind::Text).bg) << x;
  }
  EXPECT_EQ(band.bg, Colour::rgb(0x13355A));
  theme.background = 0x202020;
  EXPECT_EQ(selection_colour(theme), Colour::rgb(0x202020));
  theme.palette_256 = true;
  EXPECT_EQ(selection_colour(theme), Colour::indexed(234));
}

TEST(Rules, FullWidthAndDashed) {
  Theme theme;
  Buffer buf({0, 0, 6, 2});
  EXPECT_EQ(draw_rule_line(buf, 0, theme), 6);
  EXPECT_EQ(row_text(buf, 0), "──────");
  EXPECT_EQ(draw_dashed_rule(buf, 1, 2, 4, theme), 4);
  EXPECT_EQ(draw_dashed_rule(buf, 1, 4, 2, theme), 4);
  EXPECT_EQ(row_text(buf, 1), "  ┄┄  ");
  EXPECT_EQ(row_marks(buf, theme, 0), "666666");
}

TEST(CornerBadge, EndsAMarginBeforeTheEdge) {
  Theme theme;
  Buffer buf({0, 0, 40, 3});
  paint_screen(buf, theme);
  EXPECT_EQ(draw_corner_badge(buf, "saved!", theme), 39);
  EXPECT_EQ(row_text(buf, 2).substr(31), " saved!  ");
  const Style band = band_style(theme);
  EXPECT_NE(buf.at(30, 2)->bg, *band.bg);
  EXPECT_EQ(buf.at(31, 2)->bg, *band.bg);
  EXPECT_EQ(buf.at(38, 2)->bg, *band.bg);
  EXPECT_NE(buf.at(39, 2)->bg, *band.bg);
  Buffer empty({0, 0, 40, 0});
  EXPECT_EQ(draw_corner_badge(empty, "x", theme), 0);
}

TEST(ScreenHeader, DropsPartsAsTheRoomShrinks) {
  Theme theme;
  const auto header = [&](std::uint16_t room, std::optional<std::string> group, std::optional<std::string> credits) {
    Buffer buf({0, 0, 60, 1});
    draw_screen_header(buf, static_cast<std::uint16_t>(60 - room), 60, "note", group, credits, theme);
    std::string row = row_text(buf, 0);
    return std::string(trim_white_space(row));
  };
  const std::optional<std::string> group = "friends", credits = "12.5";
  EXPECT_EQ(header(60, group, credits), "note · ▕private group friends▏ · 12.5 credits");
  EXPECT_EQ(header(40, group, credits), "▕private group friends▏ · 12.5 credits");
  EXPECT_EQ(header(30, group, credits), "▕private group friends▏ · 12.5");
  EXPECT_EQ(header(24, group, credits), "▕private group friends▏");
  EXPECT_EQ(header(20, group, credits), "▕private group fri…▏");
  EXPECT_EQ(header(17, group, credits), "");
  EXPECT_EQ(header(60, std::nullopt, std::nullopt), "note ·  public network  · credits unknown");
  EXPECT_EQ(header(17, std::nullopt, credits), "public network");

  Buffer buf({0, 0, 60, 1});
  draw_screen_header(buf, 0, 60, "note", std::nullopt, std::nullopt, theme);
  EXPECT_EQ(row_marks(buf, theme, 0).substr(60 - 15), std::string(15, '4'));  // credits unknown
}

TEST(KeysHelp, PanelRowsAndThreeRowDescriptions) {
  Theme theme;
  Buffer buf({0, 0, 50, 12});
  paint_screen(buf, theme);
  keys_help_draw(buf, {}, theme);
  EXPECT_EQ(row_text(buf, 3).substr(4, 17), "KEYS AND COMMANDS");
  const Colour band = *band_style(theme).bg;
  for (std::uint16_t y = 0; y < 12; ++y) EXPECT_EQ(buf.at(0, y)->bg == band, y >= 3 && y <= 5) << y;

  Buffer keys({0, 0, 50, 12});
  paint_screen(keys, theme);
  keys_help_draw(keys,
                 {{"ctrl+o", "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
                             "sixteen seventeen eighteen nineteen twenty"}},
                 theme);
  // Key column 4, description column 4 + 20; wrap width max(50 − 2 − 24, 20) = 24.
  EXPECT_EQ(row_text(keys, 5), "    ctrl+o              one two three four five   ");
  EXPECT_EQ(row_text(keys, 7).substr(24), "eleven twelve thirteen…   ");
  EXPECT_EQ(row_text(keys, 8), std::string(50, ' '));
  EXPECT_EQ(keys.at(0, 8)->bg, band);  // rows 3 to R + 5
  EXPECT_NE(keys.at(0, 9)->bg, band);
}

}  // namespace
}  // namespace tovrin::tui
