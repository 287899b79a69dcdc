// The session's opening settings: each row's value and origin, decided by
// comparing with the defaults rather than by what was typed, the environment's
// rows, and the place option as the person gave it.
#include "cli/app/code/session_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/credits_words.hpp"
#include "cli/session/session_pages.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {
namespace rz = tui::rozadu;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// "key: value, origin" for each row, as /config shows a row that didn't change.
std::map<std::string, std::string> shown(const std::vector<rz::SettingOrigin>& rows) {
  std::map<std::string, std::string> out;
  for (const rz::SettingOrigin& r : rows) out[r.key] = r.value + ", " + rz::config_origin_words(r);
  return out;
}

OpeningSettingsInput opening_input() {
  OpeningSettingsInput in;
  in.place_words = "your server \u00b7 lab";
  in.model_words = "stub-model";
  in.thinking_words = "medium";
  return in;
}

TEST(OpeningSettings, RowsInOrderWithTheirDefaults) {
  const auto rows = session_settings_origins(opening_input(), Settings{}, env_of({}));
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "where it runs", "model", "budget", "daily limit", "thinking",
                                            "helpers", "memories", "steps for one message", "folders added",
                                            "allowed for this task", "the scrubber", "summary.point", "summary.reread",
                                            "colours", "statusline", "language-servers", "thinking-line",
                                            "notifications", "the bell", "the title", "progress in the tab"}));
  const auto s = shown(rows);
  EXPECT_EQ(s.at("mode"), "ask first, tovrin' default");
  EXPECT_EQ(s.at("budget"), "5 credits, tovrin' default");
  EXPECT_EQ(s.at("daily limit"), "50 credits, tovrin' default");
  EXPECT_EQ(s.at("helpers"), "on for Anthropic's, OpenAI's and Google's models; off for open models until measured, tovrin' default");
  EXPECT_EQ(s.at("summary.point"), "80% of what a step may read, and by 64,000, tovrin' default");
  EXPECT_EQ(s.at("colours"), "clock, tovrin' default");
  EXPECT_EQ(s.at("the title"), "the task's face and name, tovrin' default");
  EXPECT_EQ(rows[3].how, "/budget N changes it now; tovrin code --budget N starts with it");
  EXPECT_EQ(rows[20].how, "TOVRIN_TITLE=off in your shell turns it off");
}

TEST(OpeningSettings, WhatWasGivenAndWhereFrom) {
  OpeningSettingsInput in = opening_input();
  in.mode = "plan";
  in.budget = 5;  // typed, but the default: shown as the default
  in.daily_limit = 12.5;
  in.max_steps = 60;
  in.think = "high";
  in.helpers = "off";
  in.added_folders = 2;
  in.allow_rules = 1;
  in.scrub = false;
  in.place_option = "--server lab";
  in.model_option = "coder-small";
  in.picked_up = true;
  in.colours = tui::ThemeMode::Day;
  Settings settings;
  settings.summary_point = 70;
  settings.summary_reread = true;
  settings.view = "whiteprint";
  settings.status_line = "git branch";
  const auto s = shown(session_settings_origins(
      in, settings, env_of({{"TOVRIN_TITLE", "OFF"}, {"TOVRIN_BELL", "  "}, {"TOVRIN_PROGRESS", " osc "}})));
  EXPECT_EQ(s.at("mode"), "plan mode, from the command line, --mode plan");
  EXPECT_EQ(s.at("where it runs"), "your server \u00b7 lab, from the command line, --server lab");
  EXPECT_EQ(s.at("model"), "stub-model, from the command line, --model coder-small");
  EXPECT_EQ(s.at("budget"), "5 credits, tovrin' default");
  EXPECT_EQ(s.at("daily limit"), "12.5 credits, from the command line, --daily-limit 12.5");
  EXPECT_EQ(s.at("thinking"), "medium, from the command line, --think high");
  EXPECT_EQ(s.at("helpers"), "off, from the command line, --helpers off");
  EXPECT_EQ(s.at("steps for one message"), "60, tovrin' default");
  EXPECT_EQ(s.at("folders added"), "2 folders, from the command line, --add-dir");
  EXPECT_EQ(s.at("allowed for this task"), "1 commands, files or tools, from the command line, --allow");
  EXPECT_EQ(s.at("the scrubber"), "off, from the command line, --no-scrub");
  EXPECT_EQ(s.at("summary.point"), "70% of what a step may read, from your settings (tovrin config)");
  EXPECT_EQ(s.at("summary.reread"), "on, from your settings (tovrin config)");
  EXPECT_EQ(s.at("colours"), "day, from your settings (tovrin config)");
  EXPECT_EQ(s.at("statusline"), "git branch, from your settings (tovrin config)");
  EXPECT_EQ(s.at("the title"), "left alone, from the environment, TOVRIN_TITLE=OFF");
  EXPECT_EQ(s.at("the bell"), "on, tovrin' default");  // blanks count as unset
  EXPECT_EQ(s.at("progress in the tab"), "where the terminal shows it (osc), from the environment, TOVRIN_PROGRESS= osc ");
}

TEST(OpeningSettings, PickedUpTasksAndTheDefaultGroup) {
  OpeningSettingsInput in = opening_input();
  in.picked_up = true;
  Settings settings;
  settings.grove = "family";
  auto s = shown(session_settings_origins(in, settings, env_of({})));
  EXPECT_EQ(s.at("where it runs"), "your server \u00b7 lab, where this task last ran");
  EXPECT_EQ(s.at("model"), "stub-model, where this task last ran");
  in.picked_up = false;
  s = shown(session_settings_origins(in, settings, env_of({{"TOVRIN_VIEW", "night"}})));
  EXPECT_EQ(s.at("where it runs"), "your server \u00b7 lab, from your settings (tovrin config)");
  EXPECT_EQ(s.at("model"), "stub-model, tovrin' default");
  EXPECT_EQ(s.at("colours"), "clock, from the environment, TOVRIN_VIEW=night");
}

// A TOVRIN_VIEW that is set decides alone: an unknown or empty word leaves the
// colours at the default and the view setting unused.
TEST(OpeningSettings, AnUnknownViewWordKeepsTheSettingOut) {
  OpeningSettingsInput in = opening_input();
  Settings settings;
  settings.view = "night";
  for (const char* word : {"purple", ""}) {
    const auto s = shown(session_settings_origins(in, settings, env_of({{"TOVRIN_VIEW", word}})));
    EXPECT_EQ(s.at("colours"), "clock, tovrin' default") << word;
  }
  in.colours = tui::ThemeMode::Night;
  EXPECT_EQ(shown(session_settings_origins(in, settings, env_of({}))).at("colours"),
            "night, from your settings (tovrin config)");
}

TEST(OpeningSettings, AmountsAreWrittenToTheMillionth) {
  struct Case {
    double budget;
    std::string words;
  } cases[] = {{1, "1 credit, from the command line, --budget 1"},
               {0.125, "0.125 credits, from the command line, --budget 0.125"},
               {12.25, "12.25 credits, from the command line, --budget 12.25"}};
  for (const Case& c : cases) {
    OpeningSettingsInput in = opening_input();
    in.budget = c.budget;
    const auto rows = session_settings_origins(in, Settings{}, env_of({}));
    EXPECT_EQ(shown(rows).at("budget"), c.words);
    // The value the screen starts from is the one it writes for the budget now.
    EXPECT_EQ(settings_starting_values(rows)[3],
              (std::pair<std::string, std::string>{"budget", credits_words(std::uint64_t(c.budget * 1e6))}));
  }
}

TEST(OpeningSettings, ThePlaceOptionAsGiven) {
  const std::optional<std::string> none;
  EXPECT_EQ(place_option_typed(true, std::string("lab"), false, none, none), "--this-computer");
  EXPECT_EQ(place_option_typed(false, std::string("lab"), true, none, none), "--server lab");
  EXPECT_EQ(place_option_typed(false, none, true, std::string("family"), none), "--public");
  EXPECT_EQ(place_option_typed(false, none, false, std::string("family"), std::string("home")), "--group family");
  EXPECT_EQ(place_option_typed(false, none, false, std::string("home"), std::string("home")), none);
  EXPECT_EQ(place_option_typed(false, none, false, none, none), none);
}

// The opening record reads the person's settings from the home folder: the
// settings' default group is not a place the person gave, and the options
// come through as given.
TEST(OpeningSettings, LoadedFromTheHomeWithTheOptions) {
  testing::TempDir home;
  home.write("code/settings.json", R"({"grove": "home", "status_line": "echo hi"})");
  struct Case {
    const char* name;
    bool this_computer = false;
    std::optional<std::string> server, group;
    bool is_public = false;
    std::optional<std::string> place;
  } cases[] = {
      {"the settings' group only", false, std::nullopt, std::string("home"), false, std::nullopt},
      {"another group", false, std::nullopt, std::string("family"), false, std::string("--group family")},
      {"a server over the public network", false, std::string("lab"), std::nullopt, true, std::string("--server lab")},
      {"this computer first", true, std::string("lab"), std::nullopt, true, std::string("--this-computer")},
  };
  for (const Case& c : cases) {
    CodeStartArgs args;
    args.mode = "plan";
    args.server.this_computer = c.this_computer;
    args.server.server = c.server;
    args.group = c.group;
    args.is_public = c.is_public;
    args.budget = 2.5;
    args.allow = {"cargo test *"};
    args.no_scrub = true;
    const OpeningSettingsInput in = session_settings_load(home.path(), args);
    EXPECT_EQ(in.place_option, c.place) << c.name;
    EXPECT_EQ(in.settings.grove, std::optional<std::string>("home")) << c.name;
    EXPECT_EQ(in.settings.status_line, std::optional<std::string>("echo hi")) << c.name;
    EXPECT_EQ(in.mode, "plan") << c.name;
    EXPECT_EQ(in.budget, 2.5) << c.name;
    EXPECT_EQ(in.allow_rules, 1u) << c.name;
    EXPECT_FALSE(in.scrub) << c.name;
  }
  // A home without settings gives the defaults.
  testing::TempDir bare;
  const OpeningSettingsInput in = session_settings_load(bare.path(), CodeStartArgs{});
  EXPECT_FALSE(in.settings.grove.has_value());
  EXPECT_EQ(in.place_option, std::nullopt);
  EXPECT_EQ(in.mode, "ask");
}

}  // namespace
}  // namespace tovrin::app::code
