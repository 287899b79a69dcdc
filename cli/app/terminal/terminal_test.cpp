// Colour words, the colours choice, whether to colour, and notification bytes.
#include "cli/app/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testing/run.hpp"

namespace tovrin::app {
namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ColoursWord, Table) {
  const std::vector<std::pair<std::string, std::optional<ColourScheme>>> cases = {
      {"  Night\n", ColourScheme::Night}, {"CYANOTYPE", ColourScheme::Night}, {"WhitePrint", ColourScheme::Day},
      {"clock", ColourScheme::Clock},     {"terminal", ColourScheme::Terminal}, {"", std::nullopt},
      {"   ", std::nullopt},              {"nights", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(parse_colours_word(word), want) << word;
}

TEST(ColoursChoice, EnvironmentFirstWithoutFallBack) {
  testing::TempDir dir;
  dir.write("code/settings.json", R"({"view":"night"})");
  ::unsetenv("TOVRIN_VIEW");
  view_colours_choice(dir.path());
  EXPECT_EQ(colours_choice(), ColourScheme::Night);
  ::setenv("TOVRIN_VIEW", "day", 1);
  view_colours_choice(dir.path());
  EXPECT_EQ(colours_choice(), ColourScheme::Day);
  ::setenv("TOVRIN_VIEW", "purple", 1);
  view_colours_choice(dir.path());
  EXPECT_EQ(colours_choice(), ColourScheme::Day);  // unchanged, no fall-back to night
  ::unsetenv("TOVRIN_VIEW");
}

TEST(ColoursAllowed, Table) {
  struct Case {
    const char* term;
    const char* no_color;
    bool want;
  };
  const std::vector<Case> cases = {{"xterm-256color", nullptr, true}, {"xterm-256color", "", true},
                                   {"xterm-256color", "1", false},    {"dumb", nullptr, false},
                                   {"DUMB", nullptr, true},           {nullptr, nullptr, true}};
  for (const auto& c : cases) {
    c.term ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
    EXPECT_EQ(colours_allowed(false, true), c.want) << (c.term ? c.term : "unset");
    EXPECT_FALSE(colours_allowed(true, true));
    EXPECT_FALSE(colours_allowed(false, false));
  }
  ::unsetenv("NO_COLOR");
}

TEST(NotifyStyle, Table) {
  const std::vector<std::pair<std::map<std::string, std::string>, NotifyStyle>> cases = {
      {{{"TOVRIN_NOTIFY", " OSC777 "}, {"TERM", "xterm-kitty"}}, NotifyStyle::Osc777},
      {{{"TOVRIN_NOTIFY", "off"}, {"TERM_PROGRAM", "iTerm.app"}}, NotifyStyle::Off},
      {{{"TOVRIN_NOTIFY", "yes"}, {"TERM_PROGRAM", "iTerm.app"}}, NotifyStyle::Osc9},
      {{{"TERM", "xterm-kitty"}}, NotifyStyle::Osc9},
      {{{"TERM", "foot-extra"}}, NotifyStyle::Osc777},
      {{{"TERM", "rxvt-unicode-256color"}}, NotifyStyle::Osc777},
      {{{"TERM", "xterm-256color"}}, NotifyStyle::Off},
      {{{"TERM_PROGRAM", "wezterm"}}, NotifyStyle::Off},
      {{{"KITTY_WINDOW_ID", ""}}, NotifyStyle::Osc9},
      {{{"LC_TERMINAL", "iTerm2"}}, NotifyStyle::Osc9},
      {{}, NotifyStyle::Off},
  };
  for (const auto& [vars, want] : cases) EXPECT_EQ(terminal_notify_style(env_of(vars)), want);
}

TEST(TerminalSignals, FromEnvironment) {
  auto s = terminal_signals_from_env(env_of({{"TOVRIN_TITLE", " Off "}, {"TMUX", ""}, {"TERM", "foot"}}));
  EXPECT_FALSE(s.title_allowed);
  EXPECT_FALSE(s.in_tmux);
  EXPECT_EQ(s.notify_style, NotifyStyle::Osc777);
  auto t = terminal_signals_from_env(env_of({{"TOVRIN_TITLE", "no"}, {"TMUX", "/tmp/t,1,0"}}));
  EXPECT_TRUE(t.title_allowed);
  EXPECT_TRUE(t.in_tmux);
  EXPECT_FALSE(t.title_written);
}

TEST(TerminalSignals, TitlesOffOnlyForTheWordOff) {
  const struct {
    const char* value;
    bool allowed;
  } cases[] = {{"  OFF ", false}, {"off", false}, {"\toFf\n", false}, {"of", true},
               {"off off", true}, {"", true}, {"0", true}};
  for (const auto& c : cases)
    EXPECT_EQ(terminal_signals_from_env(env_of({{"TOVRIN_TITLE", c.value}})).title_allowed, c.allowed) << c.value;
}

}  // namespace
}  // namespace tovrin::app
