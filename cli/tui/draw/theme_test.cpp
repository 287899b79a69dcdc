#include "cli/tui/draw/theme.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui {
namespace {

TEST(Xterm256, NearestCubeOrGreyLevel) {
  struct Case {
    int r, g, b, want;
  };
  const Case cases[] = {
      {0, 0, 0, 16},         // the cube's black beats grey 8
      {255, 255, 255, 231},  //
      {128, 128, 128, 244},  // grey 128 beats the cube's 135
      {95, 135, 175, 67},    //
      {8, 8, 8, 232},        // grey 8 at distance 0
      {250, 250, 250, 231},  // k capped at 23: grey 238 loses to white
      {115, 0, 0, 16 + 36},  // a tie between 95 and 135 takes 95
      {155, 0, 0, 16 + 72},  // a tie between 135 and 175 takes 135
      {47, 0, 0, 16},        //
      {48, 0, 0, 16 + 36},   //
      {230, 238, 243, 254},  // night body text
      {15, 44, 74, 17},      // night background
  };
  for (const Case& c : cases)
    EXPECT_EQ(rgb_to_xterm256(static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.b)),
              c.want)
        << c.r << "," << c.g << "," << c.b;
}

TEST(ThemeColour, PalettesBackgroundsAndModifiers) {
  Theme night;
  Style body = theme_colour(night, ColourKind::Text);
  EXPECT_EQ(body.fg, Colour::rgb(0xE6EEF3));
  EXPECT_EQ(body.bg, Colour::rgb(0x0F2C4A));
  EXPECT_EQ(body.add, 0);
  EXPECT_EQ(theme_colour(night, ColourKind::MutedItalic).add, kItalic);
  EXPECT_EQ(theme_colour(night, ColourKind::MutedStruck).add, kCrossedOut);

  Style highlight = theme_colour(night, ColourKind::DimFill);
  EXPECT_FALSE(highlight.fg);
  EXPECT_EQ(highlight.bg, Colour::rgb(0x4E6B86));

  Theme day;
  day.day = true;
  day.mode = ThemeMode::Day;
  EXPECT_EQ(theme_colour(day, ColourKind::Alert).fg, Colour::rgb(0xB8321F));
  EXPECT_EQ(theme_colour(day, ColourKind::EmberOnBark).fg, Colour::rgb(0xF07A66));
  EXPECT_EQ(theme_colour(day, ColourKind::EmberOnBark).bg, Colour::rgb(0x173C63));

  // The terminal's own background: kinds 0–14 and 18 leave it; bars and the
  // highlight still paint theirs. So does a background already set.
  Theme terminal;
  terminal.own_background = false;
  terminal.mode = ThemeMode::Terminal;
  for (int k : {0, 6, 14, 18}) EXPECT_EQ(theme_colour(terminal, colour_kind_of(k)).bg, Colour::reset()) << k;
  for (int k : {15, 16, 17, 19}) EXPECT_NE(theme_colour(terminal, colour_kind_of(k)).bg, Colour::reset()) << k;
  Theme set = night;
  set.background_set = true;
  EXPECT_EQ(theme_colour(set, ColourKind::Text).bg, Colour::reset());

  Theme small = night;
  small.palette_256 = true;
  EXPECT_EQ(theme_colour(small, ColourKind::Text).fg, Colour::indexed(254));
  EXPECT_EQ(theme_colour(small, ColourKind::Text).bg, Colour::indexed(17));
}

TEST(ThemeName, ByMode) {
  Theme t;
  t.mode = ThemeMode::Clock;
  t.day = true;
  EXPECT_EQ(theme_name_text(t), "day by your clock");
  t.day = false;
  EXPECT_EQ(theme_name_text(t), "night by your clock");
  t.mode = ThemeMode::Night;
  EXPECT_EQ(theme_name_text(t), "night");
  t.mode = ThemeMode::Terminal;
  EXPECT_EQ(theme_name_text(t), "your terminal's colours");
}

}  // namespace
}  // namespace tovrin::tui
