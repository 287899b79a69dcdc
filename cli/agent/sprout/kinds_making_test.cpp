// Helper kinds made and removed from a task, the draft's request and the
// cleaning of its answer, and the second look's estimate.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "cli/agent/sprout/kinds_making.hpp"
#include "base/runtime.hpp"
#include "cli/agent/sprout/second_look.hpp"
#include "cli/agent/turn/seams.hpp"
#include "testing/boxed_task.hpp"
#include "testing/run.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent::sprout {
namespace {

namespace fs = std::filesystem;

AgentSpec km_spec(std::string name) {
  AgentSpec s;
  s.name = std::move(name);
  s.description = "checks\n  diffs";
  s.instructions = "Check.";
  return s;
}

TEST(KindsMaking, TheDraftAsksWithTheKindsRightsAndOneLineOfWords) {
  struct Case {
    bool edit, run;
    std::string rights;
  };
  for (const Case& c : {Case{false, false, "It reads, searches and runs commands that only read; it changes nothing."},
                        Case{false, true, "It reads, searches and runs commands; it doesn't change files itself."},
                        Case{true, false, "It reads, searches and changes files; its commands only read."},
                        Case{true, true, "It reads, searches, changes files and runs commands."}}) {
    AgentSpec s = km_spec("t");
    s.may_edit = c.edit;
    s.may_run = c.run;
    const auto [system, user] = agent_kind_draft_request(s);
    EXPECT_EQ(system.value("role", ""), "system");
    EXPECT_EQ(system.value("content", "").size(), 518u);
    EXPECT_EQ(user.value("content", ""),
              "The helper's name: t\nWhen to use it: checks diffs\nWhat it may do: " + c.rights + "\n\nWrite its instructions.");
  }
}

TEST(KindsMaking, AFenceAndAFrontMatterComeOffTheDraft) {
  const std::pair<std::string, std::string> cases[] = {
      {"```markdown\nYou check.\n```", "You check."},
      {"  ---\nname: x\n---\nYou check.\n", "You check."},
      {"```\n```", ""},
      {" \n\t ", ""},
      {"You check `x`.", "You check `x`."},
      {"```md\nx", "```md\nx"},
      {"```python\nx\n```", "python\nx"},
      {"```markdown\n# T\n```", "# T"},
      // A front matter never closed is no front matter: the draft stays whole.
      {"---\nname: x\nYou check.", "---\nname: x\nYou check."},
      {"```\n---\nname: x\nYou check.\n```", "---\nname: x\nYou check."},
  };
  for (const auto& [answer, kept] : cases) EXPECT_EQ(strip_markdown_fence(answer), kept) << answer;
}

// The draft thinks as the task does now: the thinking the person set while the
// task runs (/think) counts, not only the one the task started with.
TEST(KindsMaking, TheDraftAsksForTheThinkingTheTaskHasNow) {
  struct Case {
    std::string effort;
    std::optional<std::string> set_since;
    std::string asked;
  };
  auto runtime = Runtime::create().value();
  for (const Case& c : {Case{"medium", std::nullopt, "low"}, Case{"none", std::nullopt, "none"},
                        Case{"none", "low", "low"}, Case{"high", "high", "low"}}) {
    tovrin::testing::TempDir dir;
    TurnState state("t", dir.path(), "m", TaskOptions{}, nullptr);
    state.effort = c.effort;
    state.effort_override = c.set_since;
    auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(
        std::vector<tovrin::testing::ScriptedReply>{tovrin::testing::scripted_text("You check.")});
    auto draft = [](TurnState* s, std::shared_ptr<ModelClient> m) -> Task<Result<KindAnswer>> {
      co_return co_await agent_kind_instructions_write(*s, km_spec("t"), std::move(m), StopSignal());
    };
    const KindAnswer got = runtime->block_on(draft(&state, client)).value();
    EXPECT_TRUE(got.ok) << got.text;
    ASSERT_EQ(client->requests().size(), 1u);
    EXPECT_EQ(client->requests()[0].reasoning_effort, c.asked) << c.effort << " " << c.set_since.value_or("-");
  }
}

// The draft is paid for, an empty one too, but is no step of the task: the
// cache use of the task's steps and their prices don't take it in.
TEST(KindsMaking, TheDraftIsPaidForButCountsAsNoStepOfTheTask) {
  auto runtime = Runtime::create().value();
  for (const std::string answer : {"You check.", "  \n"}) {
    tovrin::testing::TempDir dir;
    TurnState state("t", dir.path(), "m", TaskOptions{}, nullptr);
    state.options.budget_micro_credits = 1'000'000;
    state.spent_micro_credits = 100;
    StepUsage usage;
    usage.read = 900;
    usage.cached = 0;
    usage.micro_credits = 1'500;
    usage.prices = std::pair<std::uint64_t, std::uint64_t>{1, 2};
    auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(
        std::vector<tovrin::testing::ScriptedReply>{tovrin::testing::scripted_text(answer, usage)});
    auto draft = [](TurnState* s, std::shared_ptr<ModelClient> m) -> Task<Result<KindAnswer>> {
      co_return co_await agent_kind_instructions_write(*s, km_spec("t"), std::move(m), StopSignal());
    };
    const KindAnswer got = runtime->block_on(draft(&state, client)).value();
    EXPECT_EQ(got.ok, answer == "You check.") << got.text;
    EXPECT_EQ(state.spent_micro_credits, 1'600u);
    EXPECT_TRUE(state.recent_steps.empty());
    EXPECT_EQ(state.step_prices, (std::pair<std::uint64_t, std::uint64_t>{8, 30}));
  }
}

TEST(KindsMaking, MakingAndRemovingChangeTheFileAndTheTasksKinds) {
  tovrin::testing::TempDir dir;
  fs::create_directories(dir.path() / "p");
  TurnState state("t", dir.path() / "p", "m", TaskOptions{}, nullptr);
  const KindAnswer homeless = agents_turn_command(state, true, km_spec("mine"));
  EXPECT_FALSE(homeless.ok);
  EXPECT_EQ(homeless.text, "this task has no tovrin home for agents of yours: make it the project's");
  state.options.home_folder = dir.path() / "home";
  const KindAnswer bad = agents_turn_command(state, true, km_spec("two words"));
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "agents"));
  const KindAnswer made = agents_turn_command(state, true, km_spec("mine"));
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_EQ(made.text, (dir.path() / "home" / "agents" / "mine.md").string());
  const KindAnswer again = agents_turn_command(state, true, km_spec("mine"));
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(again.text.starts_with("there's an agent mine already")) << again.text;

  AgentKind plugin;
  plugin.name = "p:lint";
  plugin.plugin = "p";
  plugin.file = dir.path() / "plug" / "lint.md";
  AgentKind mine;
  mine.name = "mine";
  mine.file = dir.path() / "home" / "agents" / "mine.md";
  state.agents = {plugin, mine};
  EXPECT_EQ(agent_remove(state, dir.path() / "nowhere.md").text, (dir.path() / "nowhere.md").string() + " isn't an agent of this task's");
  EXPECT_EQ(agent_remove(state, plugin.file).text, "p:lint is the plugin p's: it goes with the plugin");
  const KindAnswer removed = agent_remove(state, dir.path() / "home" / "." / "agents" / "mine.md");
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.text, "removed the agent mine");
  EXPECT_FALSE(fs::exists(mine.file));
  // A kind whose file has gone meanwhile: the system's own words say why.
  state.agents = {mine};
  const KindAnswer gone = agent_remove(state, mine.file);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, mine.file.string() + " couldn't be removed: " +
                           std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(SecondLook, TheEstimateIsAnUpperBoundBeforeAnyTurnAndPricedOnlyWhereCreditsAre) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  state.options.budget_micro_credits = 800000;
  state.spent_micro_credits = 1000000;
  SecondLookEstimate e = second_look_estimate(state);
  EXPECT_FALSE(e.has_turns);
  EXPECT_FALSE(e.priced);
  EXPECT_EQ(e.limit, 0u);
  EXPECT_EQ(e.on, 0);
  EXPECT_GT(e.tokens, 3u * 3000 + 2800 + 1200);
  state.options.on_public_network = true;
  state.options.second_look = true;
  state.options.budget_micro_credits = 2000000;
  state.step_prices = {2, 5};
  e = second_look_estimate(state);
  EXPECT_TRUE(e.priced);
  EXPECT_EQ(e.limit, 250000u);
  EXPECT_EQ(e.on, 1);
  EXPECT_EQ(e.cost, (e.tokens - 1200) * 2 + 1200 * 5);
  state.tokens_factor = 2.0;
  EXPECT_EQ(second_look_estimate(state).tokens, 2 * e.tokens);
}

// A turn that used tools gets no second look when its mark holds no message of
// the person's (a mark read back without its text): no helper is started.
TEST(SecondLook, AMarkWithoutThePersonsMessageGetsNoLook) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  state.options.second_look = true;
  state.options.budget_micro_credits = 1000000;
  state.messages.push_back(json::Json{{"role", "user"}, {"content", "fix it"}});
  state.messages.push_back(json::Json{
      {"role", "assistant"},
      {"tool_calls", json::Json::array({json::Json{{"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}});
  state.marks.push_back(MessageMark{"", std::nullopt, 0, 0});
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  const std::optional<TaskOutcome> again =
      runtime->block_on(testing::boxed(turn_second_look(state, nullptr, TaskOutcome::done, StopSignal{}))).value();
  EXPECT_EQ(again, std::nullopt);
  EXPECT_EQ(state.sprout_counter, 0u);
}

// The finish leaves every condition to the look itself: each turn that doesn't
// qualify starts no helper and keeps its outcome.
TEST(SecondLook, ATurnThatDoesNotQualifyStartsNoHelper) {
  const json::Json call = json::Json{
      {"role", "assistant"},
      {"tool_calls", json::Json::array({json::Json{{"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}};
  struct Case {
    const char* what;
    TaskOutcome outcome;
    bool on;
    TaskMode mode;
    bool tool_call;
    bool marked;
  };
  const Case cases[] = {
      {"answered without a tool call", TaskOutcome::done, true, TaskMode::ask, false, true},
      {"in plan mode", TaskOutcome::done, true, TaskMode::plan, true, true},
      {"the look turned off", TaskOutcome::done, false, TaskMode::ask, true, true},
      {"ended other than done", TaskOutcome::limit, true, TaskMode::ask, true, true},
      {"no message mark", TaskOutcome::done, true, TaskMode::ask, true, false},
  };
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
    state.options.second_look = c.on;
    state.options.mode = c.mode;
    state.options.budget_micro_credits = 1000000;
    state.messages.push_back(json::Json{{"role", "user"}, {"content", "fix it"}});
    if (c.tool_call) state.messages.push_back(call);
    state.messages.push_back(json::Json{{"role", "assistant"}, {"content", "done"}});
    if (c.marked) state.marks.push_back(MessageMark{"fix it", std::nullopt, 0, 0});
    const std::optional<TaskOutcome> again =
        runtime->block_on(testing::boxed(turn_second_look(state, nullptr, c.outcome, StopSignal{}))).value();
    EXPECT_EQ(again, std::nullopt);
    EXPECT_EQ(state.sprout_counter, 0u);
  }
}

}  // namespace
}  // namespace tovrin::agent::sprout
