// The plugins listing as /plugins shows it: the plugins and their commands,
// then the helper kinds the task may start and where helpers stand, made from
// the task's state by the worker's picture of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {
namespace fs = std::filesystem;

agent::AgentKind kind(std::string name, agent::AgentKindSource source, std::string plugin = {}) {
  agent::AgentKind k;
  k.name = std::move(name);
  k.description = "Looks the change over.";
  k.source = source;
  k.plugin = std::move(plugin);
  return k;
}

class PluginsListing : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::TaskOptions options;
    options.bare = true;
    state = std::make_unique<agent::TurnState>("t1", fs::canonical(dir.path()), "stub", options, [](agent::Event) {});
    agent::TaskPlugin hello;
    hello.plugin.name = "hello";
    hello.plugin.folder = state->folder / ".tovrin/plugins/hello";
    hello.state.trust = agent::PluginTrust::pinned;
    hello.parts = {"1 helper kind"};
    state->plugins.plugins.push_back(hello);
    state->agents = {kind("checker", agent::AgentKindSource::plugin, "hello"),
                     kind("tester", agent::AgentKindSource::project), kind("mine", agent::AgentKindSource::yours)};
    state->agents[0].tools = {"Read"};
    state->agents[1].tools = {"Read", "Bash"};
    state->agents[2].description = "Says \x1b[31mhi";
  }
  InfoSheet listing() const { return plugins_list_item(session_extensions_of(*state)); }

  tovrin::testing::TempDir dir;
  std::unique_ptr<agent::TurnState> state;
};

TEST_F(PluginsListing, HelperKindsFollowThePluginsWithWhereHelpersStand) {
  state->options.helper_setting = 2;
  state->options.provider = "OpenAI";
  const InfoSheet item = listing();
  EXPECT_EQ(item.label, "PLUGINS");
  EXPECT_EQ(item.text, "1 plugin, 1 used");
  const std::vector<std::pair<std::string, bool>> want = {
      {"hello (this project's, in .tovrin/plugins/hello): used; 1 helper kind", false},
      {"checker: the plugin hello's helper kind, which looks only: Looks the change over.", false},
      {"tester: this project's helper kind, which looks and runs commands: Looks the change over.", false},
      {"mine: your helper kind, which looks, changes files and runs commands: Says [31mhi", false},
      {"helpers are on: this task's model comes from OpenAI, whose models get helpers by default (/helpers off turns "
       "them off)",
       true},
      {"Their programs run as you, outside the sandbox, after your yes; what they print has its escape sequences taken "
       "out",
       true}};
  EXPECT_EQ(item.lines, want);
}

// The task's catalogue carries one summary for each of its kinds, in the
// task's own order, whatever order the listings show them in.
TEST_F(PluginsListing, TheCatalogueSumsUpEachKindInTheTasksOrder) {
  const SessionExtensions ext = session_extensions_of(*state);
  ASSERT_EQ(ext.kinds.size(), state->agents.size());
  for (std::size_t i = 0; i < ext.kinds.size(); ++i) EXPECT_EQ(ext.kinds[i], agent::agent_kind_summary(state->agents[i]));
  EXPECT_EQ(ext.kinds[0].source_words, "the plugin hello's");
  EXPECT_FALSE(ext.kinds[0].changes_files || ext.kinds[0].runs_commands);
  EXPECT_TRUE(ext.kinds[1].runs_commands);
}

// A plugin command's line in the listing: its shown name, its hint and words,
// and whose /NAME is when a skill has the command's own name.
TEST(PluginsListingCommands, ACommandNamedAsASkillSaysWhoseTheNameIs) {
  SessionExtensions ext;
  ext.plugins.push_back(ExtensionPlugin{"hello", std::nullopt, false, false, {}, 0, "", ""});
  ext.commands = {ExtensionCommandRow{"hello", "deploy", std::string("ENV"), std::nullopt},
                  ExtensionCommandRow{"hello", "lint", std::nullopt, std::string("looks the code over")}};
  ext.skills = {ExtensionSkill{"deploy", "Ships it.", "this project's", "this project's", std::nullopt}};
  std::vector<std::string> commands;
  for (const auto& [text, note] : plugins_list_item(ext).lines)
    if (text.find("'s command") != std::string::npos) commands.push_back(text);
  EXPECT_EQ(commands, (std::vector<std::string>{"/hello:deploy ENV: the plugin hello's command; /deploy is a skill's",
                                                "/lint: the plugin hello's command, looks the code over"}));
}

// The plugins view as the worker sends it: the skills view's rows, a
// set-aside skill dim with its uses and why, and the plugins' notes kept with
// the task.
TEST_F(PluginsListing, TheViewShowsTheSkillsViewAndThePluginsNotes) {
  tovrin::testing::TempDir home;
  state->options.home_folder = home.path();
  agent::Skill kept;
  kept.name = "deploy";
  kept.description = "Ships it.";
  state->skills.push_back(kept);
  agent::Skill aside;
  aside.name = "lint";
  aside.description = "Lints it.";
  state->skills_part.set_aside.push_back(aside);
  ASSERT_TRUE(agent::skills_use_change(home.path(), state->folder, [](agent::SkillsUse& record) {
    agent::SkillRecord& life = agent::skill_life_find(record, "lint", 1000);
    life.set_aside = {{2000, "it failed twice"}};
    life.uses.push_back({1500, "t0", "ran", "against", "the tests failed", std::nullopt});
    life.uses.push_back({1600, "t0", "ran", "against", "again", std::nullopt});
  }));
  state->plugins.notes = {"the plugin old isn't used: its plugin.json isn't JSON"};
  const worker_events::PluginsLoaded event = plugins_view_build(*state);
  EXPECT_EQ(event.listing, 0);
  ASSERT_EQ(event.extensions.skill_rows.size(), 2u);
  EXPECT_FALSE(event.extensions.skill_rows[0].set_aside);
  EXPECT_TRUE(event.extensions.skill_rows[1].set_aside);
  const InfoSheet item = plugins_list_item(event.extensions);
  auto has = [&](std::string_view start, bool dim) {
    return std::any_of(item.lines.begin(), item.lines.end(),
                       [&](const auto& l) { return l.first.starts_with(start) && l.second == dim; });
  };
  EXPECT_TRUE(has("the skill deploy: on trial", false));
  EXPECT_TRUE(has("the skill lint: set aside, it failed twice \u00b7 2 uses", true));
  EXPECT_TRUE(has("the plugin old isn't used: its plugin.json isn't JSON", true));
  // With no plugin read at all, the notes still say why.
  state->plugins.plugins.clear();
  const InfoSheet none = plugins_list_item(plugins_view_build(*state).extensions);
  EXPECT_TRUE(std::any_of(none.lines.begin(), none.lines.end(),
                          [](const auto& l) { return l.first == "the plugin old isn't used: its plugin.json isn't JSON"; }));
}

// While helpers are off the kinds are dim, and the words say how to turn them
// on; a task with no plugin still shows its kinds.
TEST_F(PluginsListing, KindsAreDimWhileHelpersAreOffAndShowWithoutPlugins) {
  state->plugins.plugins.clear();
  state->agents.resize(1);
  struct Case {
    std::uint8_t setting;
    bool measured;
    std::optional<std::string> provider;
    bool on;
    std::string words;
  };
  for (const Case& c : std::vector<Case>{
           {0, true, "anthropic", false, "helpers are off: you turned them off (/helpers on turns them on)"},
           {2, false, "groq", false,
            "helpers are off: an open model gets them once the yardstick measures them (/helpers on turns them on now)"},
           {2, true, "groq", true, "helpers are on: measuring showed they help this model (/helpers off turns them off)"},
           {1, false, std::nullopt, true, "helpers are on: you turned them on (/helpers off turns them off)"}}) {
    state->options.helper_setting = c.setting;
    state->profile.helpers_help = c.measured;
    state->options.provider = c.provider;
    const SessionExtensions ext = session_extensions_of(*state);
    EXPECT_EQ(ext.helpers_on, c.on) << c.words;
    const InfoSheet item = plugins_list_item(ext);
    EXPECT_TRUE(item.text.starts_with("no plugins: ")) << item.text;
    ASSERT_EQ(item.lines.size(), 2u) << c.words;
    EXPECT_EQ(item.lines[0].first, "checker: the plugin hello's helper kind, which looks only: Looks the change over.");
    EXPECT_EQ(item.lines[0].second, !c.on) << c.words;
    EXPECT_EQ(item.lines[1], std::make_pair(c.words, true));
  }
}

agent::Skill skill_named(std::string name, std::string description, bool yours = false,
                         std::optional<std::string> plugin = std::nullopt) {
  agent::Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.yours = yours;
  s.plugin = std::move(plugin);
  return s;
}

// /skills as the worker sends it and the screen shows it: the name /NAME runs,
// whose it is, the description cut to 120 characters with its listing words;
// a skill a built-in command hides; a plugin's skill run by its bare name; the
// skills set aside with the way back; and the titles of one, several and none.
TEST_F(PluginsListing, TheSkillsListingNamesHowEachRuns) {
  tovrin::testing::TempDir home;
  state->options.home_folder = home.path();
  const std::string long_words(130, 'w');
  ASSERT_TRUE(agent::skills_use_change(home.path(), state->folder, [](agent::SkillsUse& record) {
    agent::SkillRecord& used = agent::skill_life_find(record, "deploy", 1000);
    used.uses.push_back({1500, "t0", "ran", "for", "the tests passed", std::nullopt});
    agent::SkillRecord& aside = agent::skill_life_find(record, "old", 1000);
    aside.set_aside = {{2000, "nothing has used it for 61 days"}};
    agent::skill_life_find(record, "quiet", 1000).set_aside = {{2000, ""}};
  }));
  struct Case {
    std::vector<agent::Skill> skills, aside;
    std::string title;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{skill_named("deploy", "Ships \x1b[31mit " + long_words), skill_named("help", "Says how.", true),
        skill_named("hello:lint", "Lints it.", false, "hello")},
       {skill_named("old", "Old.", true), skill_named("quiet", "Quiet.")},
       "3 skills: tovrin code reads one when it fits, and /NAME runs one now",
       {"/deploy (this project's): Ships [31mit " + std::string(106, 'w') +
            " \u00b7 on trial \u00b7 1 use, 1 for, 0 against \u00b7 about ",
        "help (yours): hidden by tovrin' own /help, so it isn't run as a command; tovrin code still reads it when it "
        "fits: Says how.",
        "/lint (the plugin hello's): Lints it.",
        "old (yours): set aside, nothing has used it for 61 days; /skills restore old lists it again",
        "quiet (this project's): set aside; /skills restore quiet lists it again"}},
      {{skill_named("deploy", "Ships it.")}, {}, "1 skill: tovrin code reads one when it fits, and /NAME runs one now",
       {"/deploy (this project's): Ships it. \u00b7 on trial \u00b7 1 use, 1 for, 0 against \u00b7 about "}},
      {{}, {skill_named("old", "Old.", true)}, "0 skills: tovrin code reads one when it fits, and /NAME runs one now",
       {"old (yours): set aside, nothing has used it for 61 days; /skills restore old lists it again"}},
      {{}, {},
       "no skills here: a skill is a folder with a SKILL.md, in this project's .agents/skills/ or your ~/.tovrin/skills/",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    state->skills = c.skills;
    state->skills_part.set_aside = c.aside;
    const worker_events::SkillDraft event = skills_listing_event(*state);
    EXPECT_EQ(event.kind, worker_events::SkillDraft::Kind::List);
    const InfoSheet item = skills_list_item(event.extensions);
    EXPECT_EQ(item.label, "SKILLS");
    EXPECT_EQ(item.text, c.title);
    ASSERT_EQ(item.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // A step note ends in its token count: the line is read up to it.
      const std::string& want = c.lines[i];
      if (want.ends_with("about ")) {
        EXPECT_TRUE(item.lines[i].first.starts_with(want)) << item.lines[i].first;
        EXPECT_TRUE(item.lines[i].first.ends_with(" tokens a step")) << item.lines[i].first;
      } else {
        EXPECT_EQ(item.lines[i].first, want);
      }
      EXPECT_FALSE(item.lines[i].second);
    }
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
