#include "cli/tui/draw/theme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/tui/term/term.hpp"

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

// The process-wide setting, the reported background and the drawing layer's
// flag are one state every screen's theme is built from: each case sets all
// three and puts them back after.
class TerminalThemeState : public ::testing::Test {
 protected:
  void TearDown() override {
    colours_setting_set(std::nullopt);
    reported_background_set(std::nullopt);
    background_confirmed_set(false);
  }
};

TEST_F(TerminalThemeState, SettingBackgroundAndConfirmation) {
  struct Case {
    const char* name;
    std::optional<ThemeMode> setting;
    std::optional<std::uint32_t> reported;
    bool confirmed;
    ThemeMode mode;
    std::optional<bool> day;  // none: by the clock
    bool paints;
    bool theme_confirmed;
    std::optional<std::uint32_t> panel;
  };
  const Case cases[] = {
      {"unset counts as clock", std::nullopt, std::nullopt, false, ThemeMode::Clock, std::nullopt, true, false,
       std::nullopt},
      {"clock, taken", ThemeMode::Clock, 0xFFFFFF, true, ThemeMode::Clock, std::nullopt, true, true, std::nullopt},
      {"night ignores the reply", ThemeMode::Night, 0xFFFFFF, true, ThemeMode::Night, false, true, true, std::nullopt},
      {"day, not taken", ThemeMode::Day, std::nullopt, false, ThemeMode::Day, true, true, false, std::nullopt},
      {"terminal, white", ThemeMode::Terminal, 0xFFFFFF, true, ThemeMode::Terminal, true, false, false, 0xEAEDEF},
      {"terminal, black", ThemeMode::Terminal, 0x000000, false, ThemeMode::Terminal, false, false, false, 0x151516},
      {"terminal, no reply", ThemeMode::Terminal, std::nullopt, true, ThemeMode::Terminal, std::nullopt, false, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    colours_setting_set(c.setting);
    reported_background_set(c.reported);
    background_confirmed_set(c.confirmed);
    const Theme theme = terminal_theme();
    EXPECT_EQ(theme.mode, c.mode) << c.name;
    if (c.day) {
      EXPECT_EQ(theme.day, *c.day) << c.name;
    }
    EXPECT_EQ(theme.own_background, c.paints) << c.name;
    EXPECT_EQ(theme.background_set, c.theme_confirmed) << c.name;
    EXPECT_EQ(theme.background, c.panel) << c.name;
  }
}

TEST_F(TerminalThemeState, ColoursWordsFollowTheSetting) {
  const std::string tail = "; /colours night, day, terminal or clock changes them";
  const std::pair<std::optional<ThemeMode>, std::string> cases[] = {
      {std::nullopt, "by the clock: night from 19:00 to 06:00, day otherwise"},
      {ThemeMode::Clock, "by the clock: night from 19:00 to 06:00, day otherwise"},
      {ThemeMode::Night, "night"},
      {ThemeMode::Day, "day"},
      {ThemeMode::Terminal, "your terminal's own background, the brand's colours on the text"},
  };
  for (const auto& [setting, words] : cases) {
    colours_setting_set(setting);
    EXPECT_EQ(colours_theme_words(), "colours: " + words + tail);
  }
}

// The home takes the terminal's default background as its page colour and
// gives the terminal its own back when it leaves; what is drawn after it in the
// same run (a code session, the tree) paints its background again, so a night
// page's pale text never lands on a light terminal's own background.
TEST_F(TerminalThemeState, GivingTheTerminalBackEndsThePaintedBackground) {
  colours_setting_set(ThemeMode::Night);
  background_confirmed_set(true);
  terminal_flags().full_screen_on.store(true);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_out, 0);
  ASSERT_EQ(::dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
  full_screen_give_back();
  ASSERT_EQ(::dup2(saved_out, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved_out);
  ::close(pipe_fds[1]);
  std::string written;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_NE(written.find("\x1b]111\x07"), std::string::npos);
  const Theme theme = terminal_theme();
  EXPECT_FALSE(theme.background_set);
  EXPECT_EQ(theme_colour(theme, ColourKind::Text).bg, theme_rgb(theme, 0x0F2C4A));
}

}  // namespace
}  // namespace tovrin::tui
