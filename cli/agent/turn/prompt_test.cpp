// The coding agent's system prompt, byte for byte, and the tool names by rights.
#include "cli/agent/turn/prompt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;

ProjectFacts app_facts() {
  ProjectFacts facts;
  facts.name = "app";
  facts.has_git = true;
  facts.kinds = {"Rust", "Python"};
  facts.test_command = "cargo test --offline --quiet";
  return facts;
}

TEST(SystemPrompt, PartsTitlesAndSizes) {
  EXPECT_EQ(kRozaduInstructions.size(), 1193u);
  EXPECT_EQ(kPlanModeParagraph.size(), 231u);
  const auto parts = rozadu_system_prompt(true, app_facts(), std::nullopt);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].label, "how tovrin code works");
  EXPECT_EQ(parts[0].kind, "instructions");
  EXPECT_TRUE(parts[0].text.starts_with("You are the rozadu, a coding agent working in one project through tools while "
                                        "a person watches.\n\n- Answer greetings"));
  EXPECT_TRUE(parts[0].text.ends_with("naming files as path:line."));
  EXPECT_EQ(parts[1].kind, "project");
  EXPECT_EQ(parts[1].label, "the project in one line");

  const auto plan = rozadu_system_prompt(false, app_facts(), std::string());
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].label, "how tovrin code works, in plan mode");
  EXPECT_EQ(plan[0].text.size(), 1426u);
  EXPECT_TRUE(plan[0].text.ends_with("Nothing can change files in this mode."));
  EXPECT_EQ(plan[2].kind, "notes");
  EXPECT_EQ(plan[2].label, "the rules files: AGENTS.md and TOVRIN.md, yours and the project's");
  EXPECT_EQ(plan[2].text, "");
  EXPECT_EQ(plan[1].text, parts[1].text);  // the project line whatever the mode
}

TEST(SystemPrompt, ProjectLineByTheFacts) {
  EXPECT_EQ(prompt_project_line(app_facts()),
            "The project: app, a git repository; Linux with bash, in the project's folder. Languages: Rust, Python. "
            "Tests, most likely: `cargo test --offline --quiet`.");
  ProjectFacts bare;
  bare.name = "app";
  EXPECT_EQ(prompt_project_line(bare), "The project: app, not a git repository; Linux with bash, in the project's folder.");
  bare.added_folders = {"/x/one"};
  EXPECT_EQ(prompt_project_line(bare),
            "The project: app, not a git repository; Linux with bash, in the project's folder. The person added a "
            "folder for this task, which you may read and change by its full path: /x/one.");
  bare.added_folders = {"/x/one", "/y/two"};
  EXPECT_TRUE(prompt_project_line(bare).ends_with(
      " The person added folders for this task, which you may read and change by their full paths: /x/one, /y/two."));
}

TEST(SystemPrompt, ToolNamesByRights) {
  struct Case {
    bool change, plan, patch;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{{true, false, false, {"read", "search", "edit", "write", "run"}},
                                         {true, false, true, {"read", "search", "apply_patch", "run"}},
                                         {true, true, false, {"read", "search", "edit", "write", "run", "plan"}},
                                         {true, true, true, {"read", "search", "apply_patch", "run", "plan"}},
                                         {false, true, true, {"read", "search", "run", "ask"}}}) {
    EXPECT_EQ(sprout_tool_names(c.change, c.plan, c.patch), c.names);
    const auto definitions = helper_tool_definitions(c.change, c.plan, c.patch);
    ASSERT_EQ(definitions.size(), c.names.size());
    for (std::size_t i = 0; i < definitions.size(); ++i) EXPECT_EQ(definitions[i]["function"]["name"], c.names[i]);
  }
}

TEST(SystemPrompt, HintsGoBeforeThePlanParagraph) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  state.facts = app_facts();
  const std::string unattended =
      "\n- Nobody is watching this task, so anything you ask won't be answered. When a message only tells you a fact "
      "the project should reflect (a new price, a changed size), change the project to match, and say what you "
      "assumed.";
  state.options.helper_setting = 0;
  auto parts = turn_prompt_sprout_hints(state, true);
  EXPECT_EQ(parts[0].text, std::string(kRozaduInstructions) + unattended);
  state.options.helper_setting = 1;
  parts = turn_prompt_sprout_hints(state, false);
  EXPECT_THAT(parts[0].text, ::testing::HasSubstr("use its report: your context stays small. Read for yourself what "
                                                  "you'll change.\n\nYou're in plan mode"));
  EXPECT_EQ(parts[0].text.find("Nobody is watching"), std::string::npos);  // plan mode changes nothing
  state.options.ask_callback = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> {
    co_return HostAnswer{};
  });
  state.options.helper_setting = 0;
  EXPECT_EQ(turn_prompt_sprout_hints(state, true)[0].text, kRozaduInstructions);
}

// Whether the hint is there follows the task's own helpers setting: on, off,
// or by default a measurement that they help or a major provider's API.
TEST(SystemPrompt, TheHelperHintFollowsTheTasksHelpersSetting) {
  struct Case {
    std::uint8_t setting;
    std::optional<std::string> provider;
    bool measured;
    bool hint;
  };
  const Case cases[] = {
      {0, "openai", true, false},        {1, std::nullopt, false, true},
      {2, " OpenAI ", false, true},      {2, "anthropic", false, true},
      {2, "openrouter", false, false},   {2, "openrouter", true, true},
      {2, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
    state.facts = app_facts();
    state.options.ask_callback = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> {
      co_return HostAnswer{};
    });
    state.options.helper_setting = c.setting;
    state.options.provider = c.provider;
    state.profile.helpers_help = c.measured;
    const std::string text = turn_prompt_sprout_hints(state, true)[0].text;
    EXPECT_EQ(text.find("hand the looking to a sprout") != std::string::npos, c.hint)
        << int(c.setting) << " " << c.provider.value_or("(none)") << " " << c.measured;
  }
}

}  // namespace
}  // namespace tovrin::agent
