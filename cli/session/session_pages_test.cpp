// The session's own pages and small commands, on the screen's state as the
// replay harness keeps it: /config's "changed here" and origins, /colours,
// the line forms of /permissions and /add-dir, /sandbox from a record
// file, and /privacy for each kind of place.
#include "cli/session/session_pages.hpp"

#include <gtest/gtest.h>

#include "base/credits_words.hpp"
#include "base/home_path.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

SettingOrigin origin_row(std::string key, std::string value, OriginKind kind = OriginKind::Default,
                         std::string detail = {}) {
  std::string how = "how to change " + key;
  return SettingOrigin{kind, std::move(detail), std::move(key), std::move(value), std::move(how)};
}

// The page's main lines alone.
std::vector<std::string> main_lines(const InfoSheet& page) {
  std::vector<std::string> out;
  for (const auto& [text, dim] : page.lines)
    if (!dim) out.push_back(text);
  return out;
}

TEST(ConfigPage, ShowsValuesNowWithChangedHereOnlyWhereTheyDifferFromTheStart) {
  SessionReplay s("your server lab", "stub-model", StatusFacts{"medium", 5'000'000, 0, 0, 0, {}, 0});
  PageFacts& pages = s.state.pages;
  pages.settings_origins = {
      origin_row("mode", "plan mode", OriginKind::CommandLine, "--mode plan"),
      origin_row("budget", "5 credits"),
      origin_row("thinking", "medium"),
      origin_row("colours", "clock", OriginKind::Settings),
      origin_row("the title", "left alone", OriginKind::Environment, "TOVRIN_TITLE=OFF"),
      origin_row("model", "stub-model", OriginKind::LastRan),
  };
  pages.starting_values = {{"mode", "plan mode"}, {"budget", "5 credits"}, {"thinking", "medium"},
                           {"colours", "clock"},  {"the title", "left alone"}};
  // Changed and set back; changed and left; never in the starting values.
  s.state.thinking_level = "high";
  s.state.thinking_level = "medium";
  s.state.mode = 1;
  s.state.model_label = "coder-large";
  colours_setting_set(ThemeMode::Day);
  const InfoSheet page = config_origins_text(s.state);
  colours_setting_set(std::nullopt);
  EXPECT_EQ(page.label, "SETTINGS");
  EXPECT_EQ(page.text, "what tovrin code goes by now, where each came from, and how to change it");
  EXPECT_EQ(main_lines(page), (std::vector<std::string>{
                                  "mode: ask first, changed here",
                                  "budget: 5 credits, tovrin' default",
                                  "thinking: medium, tovrin' default",
                                  "colours: day, changed here",
                                  "the title: left alone, from the environment, TOVRIN_TITLE=OFF",
                                  "model: coder-large, where this task last ran",
                              }));
  ASSERT_EQ(page.lines.size(), 12u);
  EXPECT_EQ(page.lines[1], (std::pair<std::string, bool>{"  how to change mode", true}));
}

TEST(ConfigPage, BudgetIsWrittenToTheMillionthSoAnUnchangedAmountIsNotAChange) {
  struct Case {
    std::uint64_t start, now;
    std::string line;
  } cases[] = {
      {125'000, 125'000, "budget: 0.125 credits, from the command line, --budget 0.125"},
      {1'000'000, 1'000'000, "budget: 1 credit, from the command line, --budget 0.125"},
      {1'000'000, 2'500'000, "budget: 2.5 credits, changed here"},
  };
  for (const Case& c : cases) {
    SessionReplay s;
    s.state.pages.settings_origins = {origin_row("budget", "?", OriginKind::CommandLine, "--budget 0.125")};
    s.state.pages.starting_values = {{"budget", credits_words(c.start)}};
    s.state.budget_micro = c.now;
    EXPECT_EQ(main_lines(config_origins_text(s.state)), std::vector<std::string>{c.line});
  }
}

TEST(ConfigPage, UnknownKeysShowTheirRecordAndAnEmptyListOneLine) {
  SessionReplay s;
  s.state.pages.settings_origins = {origin_row("daily limit", "50 credits")};
  s.state.pages.starting_values = {{"daily limit", "12 credits"}};
  EXPECT_EQ(main_lines(config_origins_text(s.state)), std::vector<std::string>{"daily limit: 50 credits, tovrin' default"});

  SessionReplay empty;
  const InfoSheet page = config_origins_text(empty.state);
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].first, "tovrin code was started without its settings: tovrin config lists yours");
  EXPECT_TRUE(page.lines[0].second);
}

TEST(SettingsRows, TheFollowedSettingsInTheirOrderTheirChangesTold) {
  SessionReplay s("your server lab", "stub-model", StatusFacts{"medium", 5'000'000, 0, 0, 0, {}, 0});
  std::vector<std::vector<SettingRow>> told;
  s.state.pages.settings_changed = [&](const std::vector<SettingRow>& rows) { told.push_back(rows); };
  s.state.mode = 2;
  settings_rows_refresh(s.state);
  std::vector<std::string> names;
  for (const SettingRow& r : s.state.settings_rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mode", "where it runs", "model", "budget", "thinking", "colours"}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], s.state.settings_rows);
  // Each row says what /config says of the setting now.
  for (const SettingRow& r : s.state.settings_rows) EXPECT_EQ(config_current_value(s.state, r.name), r.value) << r.name;
  EXPECT_EQ(s.state.settings_rows[0], (SettingRow{"mode", "go ahead"}));
  EXPECT_EQ(s.state.settings_rows[5], (SettingRow{"colours", "clock"}));
  // Nothing changed: nothing told. A change: the whole list anew, told once.
  settings_rows_refresh(s.state);
  EXPECT_EQ(told.size(), 1u);
  s.state.thinking_level = "high";
  settings_rows_refresh(s.state);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1][4], (SettingRow{"thinking", "high"}));
  EXPECT_EQ(told[1].size(), 6u);
  // A value not known yet has no row; the others keep their order.
  s.state.model_label.clear();
  settings_rows_refresh(s.state);
  names.clear();
  for (const SettingRow& r : s.state.settings_rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mode", "where it runs", "budget", "thinking", "colours"}));
}

TEST(ConfigPage, WhereItRunsInWords) {
  struct Case {
    std::string label, words;
  } cases[] = {
      {"Dozovo", "the public network"},
      {"grove family", "private group family"},
      {"this computer", "this computer"},
      {"your server lab", "your server \u00b7 lab \u00b7 tovrin can't see where it runs or who reads it"},
      {"provider openai", "OpenAI \u00b7 sent to OpenAI, under your key"},
      {"somewhere else", "somewhere else"},
  };
  for (const Case& c : cases) EXPECT_EQ(config_place_words(c.label, std::nullopt), c.words) << c.label;
}

TEST(SessionCommands, Colours) {
  struct Case {
    std::string args;
    std::string notice;
    std::optional<std::uint8_t> theme;
  } cases[] = {
      {"", "colours: by the clock: night from 19:00 to 06:00, day otherwise; /colours night, day, terminal or clock "
           "changes them",
       std::nullopt},
      {"day", "colours: day from now on; tovrin config set colours day keeps them", 2},
      {"  Cyanotype ", "colours: night from now on; tovrin config set colours night keeps them", 1},
      {"pink", "the colours are night, day, terminal or clock", std::nullopt},
  };
  for (const Case& c : cases) {
    colours_setting_set(std::nullopt);  // the setting is process-wide: each case starts unset
    SessionReplay s;
    std::optional<SessionCommand> sent = colours_command(s.state, c.args);
    EXPECT_EQ(s.state.notice.value_or(""), c.notice) << c.args;
    ASSERT_EQ(sent.has_value(), c.theme.has_value()) << c.args;
    if (!sent) continue;
    EXPECT_EQ(sent->tag, CommandTag::SetColours);
    EXPECT_EQ(sent->byte, *c.theme);
    // /config reads the colours now in force.
    EXPECT_EQ(config_current_value(s.state, "colours"), std::string(colours_setting_word(ThemeMode(*c.theme))));
  }
  SessionReplay s;
  colours_setting_set(ThemeMode::Terminal);
  (void)colours_command(s.state, "");
  EXPECT_EQ(*s.state.notice,
            "colours: your terminal's own background, the brand's colours on the text; /colours night, day, terminal or "
            "clock changes them");
  colours_setting_set(std::nullopt);
}

TEST(SessionCommands, PermissionsLineForms) {
  const std::string usage =
      "/permissions deny edit src/gen/**, or ask or allow, and a command, files or a tool; /permissions forget N "
      "removes one";
  struct Case {
    std::string line;
    std::optional<PermissionsAsk> ask;
    std::string text;
    std::optional<std::uint64_t> number;
    std::string notice;
  } cases[] = {
      {"/permissions", PermissionsAsk::List, "", std::nullopt, ""},
      {"/permissions rm 3", PermissionsAsk::Forget, "", 3, ""},
      {"/permissions forget +0", PermissionsAsk::Forget, "", 0, ""},
      {"/permissions delete", std::nullopt, "", std::nullopt,
       "/permissions forget N removes one: N is its number in /permissions"},
      {"/permissions remove x", std::nullopt, "", std::nullopt,
       "/permissions forget N removes one: N is its number in /permissions"},
      {"/permissions deny   edit src/gen/**  ", PermissionsAsk::Deny, "edit src/gen/**", std::nullopt, ""},
      {"/permissions ask git push", PermissionsAsk::Ask, "git push", std::nullopt, ""},
      {"/permissions allow", std::nullopt, "", std::nullopt, usage},
      {"/permissions keep 3", std::nullopt, "", std::nullopt, usage},
  };
  for (const Case& c : cases) {
    SessionReplay s;
    std::optional<SessionCommand> sent = permissions_slash(s.state, c.line);
    EXPECT_EQ(s.state.notice.value_or(""), c.notice) << c.line;
    ASSERT_EQ(sent.has_value(), c.ask.has_value()) << c.line;
    if (!sent) continue;
    EXPECT_EQ(sent->tag, CommandTag::Permissions);
    EXPECT_EQ(sent->byte, static_cast<std::uint8_t>(*c.ask)) << c.line;
    EXPECT_EQ(sent->text, c.text);
    EXPECT_EQ(sent->number, c.number);
  }
}

TEST(SessionCommands, AddDirLineForms) {
  SessionReplay s;
  EXPECT_FALSE(add_dir_slash(s.state, "/add-dir   "));
  EXPECT_EQ(*s.state.notice,
            "/add-dir DIR adds a folder tovrin code may read and change for this task, as may its commands in the "
            "sandbox");
  std::optional<SessionCommand> sent = add_dir_slash(s.state, "/add-dir ../other dir ");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->tag, CommandTag::AddDir);
  EXPECT_EQ(sent->text, "../other dir");
  s.state.turn_state = TurnStage::Running;
  EXPECT_FALSE(add_dir_slash(s.state, "/add-dir ../other"));
  EXPECT_EQ(*s.state.notice, "/add-dir after this turn: esc stops it");
}

TEST(SessionPages, JoinWordsAndPathsFromHome) {
  EXPECT_EQ(join_words({}), "");
  EXPECT_EQ(join_words({"a"}), "a");
  EXPECT_EQ(join_words({"a", "b"}), "a and b");
  EXPECT_EQ(join_words({"a", "b", "c"}), "a, b and c");
  tovrin::testing::ScopedEnv env;
  env.set("HOME", "/home/me");
  EXPECT_EQ(path_with_tilde("/home/me"), "~");
  EXPECT_EQ(path_with_tilde("/home/me/"), "~");
  EXPECT_EQ(path_with_tilde("/home/me/p/src"), "~/p/src");
  EXPECT_EQ(path_with_tilde("/home/meadow"), "/home/meadow");
  env.set("HOME", "/");
  EXPECT_EQ(path_with_tilde("/"), "~");
  EXPECT_EQ(path_with_tilde("/etc/hosts"), "~/etc/hosts");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(path_with_tilde("/home/me/p"), "/home/me/p");
}

class SandboxPage : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", "/home/me");
    s_.state.project_folder = "/home/me/p";
    s_.state.sandbox_available = true;
    s_.state.pages.records_folder = dir_.path();
    s_.state.pages.task_id = "t1";
  }
  void records(const std::string& text) { dir_.write("t1.jsonl", text); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& [text, dim] : sandbox_facts(s_.state).lines) out.push_back((dim ? "  " : "") + text);
    return out;
  }

  tovrin::testing::TempDir dir_;
  tovrin::testing::ScopedEnv env_;
  SessionReplay s_;
};

TEST_F(SandboxPage, ANewTaskWithoutRecords) {
  s_.state.pages.task_id.clear();
  const InfoSheet page = sandbox_facts(s_.state);
  EXPECT_EQ(page.label, "SANDBOX");
  EXPECT_EQ(page.text, "commands run in a sandbox (bubblewrap, Landlock and seccomp), in every mode");
  const std::vector<std::string> lines = texts();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "they can write: the project, ~/p; and a private temporary folder; never inside .git, which stays read-only");
  EXPECT_TRUE(lines[1].starts_with("  they can read everywhere but where secrets live: ~/.ssh, ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" and the tovrin home")) << lines[1];
  EXPECT_EQ(lines[2], "the network: one of their own, with only its own loopback: servers they start answer them; "
                      "never the internet, nor this computer's own services");
  EXPECT_EQ(lines[4], "with o, nothing has run outside the sandbox in this task");
  EXPECT_EQ(lines[5], "  your own commands (!) run as you, outside the sandbox");
}

TEST_F(SandboxPage, WhatTheRecordsTell) {
  s_.state.pages.added_folders = {"/home/me/other"};
  records(R"({"record":"add_dir","folder":"/home/me/other"}
{"record":"add_dir","folder":"/srv/data"}
{"record":"internet","words":"pypi.org","caches":"/home/me/.cache/tovrin/packages"}
{"record":"reached","reached":["pypi.org"],"refused":[{"site":"evil.example"}]}
not json
{"record":"reached","reached":["pypi.org","files.pythonhosted.org"],"refused":[]}
{"record":"reached","reached":["pypi.org"]}
{"record":"internet"}
{"record":"outside"}
{"record":"outside","command":"rm -rf /tmp/x","refused":"plan mode runs nothing outside the sandbox"}
{"record":"outside","command":"npm install","step":4,"downloads_only":true}
{"record":"yours"}
{"record":"yours"}
)");
  const std::vector<std::string> lines = texts();
  // No caches line: the latest internet record names none.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "they can write: the project, ~/p; the folders added for this task, ~/other and /srv/data; and a "
                      "private temporary folder; never inside .git, which stays read-only");
  // The later internet record has no words: the internet is closed again.
  EXPECT_TRUE(lines[2].ends_with("never the internet, nor this computer's own services")) << lines[2];
  EXPECT_EQ(lines[3], "  in this task: commands reached pypi.org and files.pythonhosted.org; tovrin refused evil.example");
  // The refused request never ran: two commands, not three.
  EXPECT_EQ(lines[5], "with your o, 2 commands ran once outside the sandbox: step 0: a command, as you, with the internet "
                      "and your home folder; step 4: npm install, only its download; what it fetched ran in the sandbox");
  EXPECT_EQ(lines[6], "  your own commands (!) run as you, outside the sandbox: 2 in this task");
}

TEST_F(SandboxPage, TheLatestInternetRecordOpensTheNetworkAndItsCaches) {
  records(R"({"record":"internet"}
{"record":"internet","words":"pypi.org and the package sites","caches":"/home/me/.cache/pk"}
)");
  const std::vector<std::string> lines = texts();
  EXPECT_EQ(lines[2], "the network: one of their own, with only its own loopback; the internet only through tovrin' "
                      "proxy, by a socket passed in, to the sites allowed for this project: pypi.org and the package sites");
  EXPECT_EQ(lines[3], "  package caches: npm's, pip's, cargo's and Go's, in ~/.cache/pk, which they can write");
}

TEST_F(SandboxPage, WithoutASandbox) {
  s_.state.sandbox_available = false;
  s_.state.pages.sandbox_missing = "bubblewrap isn't installed";
  const InfoSheet page = sandbox_facts(s_.state);
  EXPECT_EQ(page.text, "commands here run as you, with no sandbox");
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "commands run with no sandbox here (bubblewrap isn't installed), so every command asks first, "
                         "and go ahead is off",
                         "with o, nothing has run outside the sandbox in this task",
                         "  your own commands (!) run as you, outside the sandbox"}));
  s_.state.pages.sandbox_missing.reset();
  EXPECT_TRUE(texts()[0].starts_with("commands run with no sandbox here (it's off)"));
}

TEST(PrivacyPage, TitleAndWhoReadsByPlace) {
  struct Case {
    std::string place, title, readers;
  } cases[] = {
      {"your server lab", "this task runs on your server \u00b7 lab",
       "who can read it: tovrin can't see where it runs or who reads it"},
      {"this computer", "this task runs on this computer", "who can read it: this computer"},
      {"provider anthropic", "this task runs on Anthropic", "who can read it: Anthropic, by its own terms for your key"},
      {"grove family", "this task runs in private group family",
       "who can read it: that computer, one of yours or a friend's you invited; relays see only addresses, timing and "
       "size"},
      {"Dozovo", "this task runs on the public network", ""},
      {"your server ", "this task runs on your server ", "who can read it: the computer that answers each step"},
      // A group's name is read trimmed; blanks alone name no group.
      {"grove  family ", "this task runs in private group family", ""},
      {"grove   ", "this task runs on grove   ", "who can read it: the computer that answers each step"},
  };
  for (const Case& c : cases) {
    SessionReplay s(c.place);
    const InfoSheet page = privacy_text(s.state);
    EXPECT_EQ(page.label, "PRIVACY");
    EXPECT_EQ(page.text, c.title) << c.place;
    ASSERT_EQ(page.lines.size(), 5u);
    if (!c.readers.empty()) {
      EXPECT_EQ(page.lines[1].first, c.readers) << c.place;
    }
    EXPECT_FALSE(page.lines[1].second);
    EXPECT_TRUE(page.lines[2].second);
    const bool here = c.place == "this computer";
    EXPECT_EQ(page.lines[0].first.find("each step's prompt") == std::string::npos, here) << c.place;
  }
}

TEST(PrivacyPage, ScrubberAndMemories) {
  SessionReplay s("this computer");
  EXPECT_EQ(privacy_text(s.state).lines[2].first, "the scrubber still runs before each step, though nothing leaves");
  s.state.pages.scrub_on = false;
  s.state.pages.memories_on = true;
  const InfoSheet page = privacy_text(s.state);
  EXPECT_EQ(page.lines[2].first, "the scrubber is off for this task (--no-scrub): what's sent goes as it is");
  EXPECT_TRUE(page.lines[4].first.ends_with("and memories about this project, which you keep or forget with /memory"));
  SessionReplay elsewhere("your server lab");
  EXPECT_TRUE(privacy_text(elsewhere.state).lines[2].first.starts_with("the scrubber: before each step leaves"));
  EXPECT_TRUE(privacy_text(elsewhere.state).lines[4].first.ends_with("no memories (they're off unless tovrin code --memory)"));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
