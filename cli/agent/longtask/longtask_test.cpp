// Long tasks through the step loop: the goal's checks and their counting, the
// loop watch, the answer check of the finish and the handoff summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/agent/longtask/goal.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/compaction.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/agent/runner_test_support.hpp"

namespace tovrin::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_text;

// A runner whose own commands end as scripted, and whose calls may change files.
class GoalRunner : public ScriptedRunner {
 public:
  std::vector<ToolOutcome> own;
  std::vector<std::string> commands;

  Task<ToolCallResult> run_tool_call(TurnState& state, const ToolCall& call, std::string_view text,
                                     std::uint32_t& unreadable, std::vector<std::string>& kept, StopSignal stop,
                                     std::uint32_t step) override {
    if (call.name == "edit") {
      co_await checkpoint_before_change(state);  // as the runner does before a call that may change files
      state.changed_files.insert(call.id);
    }
    co_return co_await ScriptedRunner::run_tool_call(state, call, text, unreadable, kept, stop, step);
  }

  Task<ToolOutcome> run_own_command(TurnState&, std::string command, std::chrono::seconds, StopSignal,
                                    std::uint32_t) override {
    commands.push_back(command);
    const std::size_t i = commands.size() - 1;
    co_return i < own.size() ? own[i] : ToolOutcome{"", 0, 0.1};
  }
};

ToolOutcome exits(int code, std::string output) { return ToolOutcome{std::move(output), code, 0.2}; }

class LongTaskTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    state->tool_runner = goal_runner;
    state->options.sandboxed = true;
    state->options.mode = TaskMode::go;
  }
  std::vector<events::Goal> goal_events() const {
    std::vector<events::Goal> out;
    for (const Event& e : events)
      if (const auto* g = std::get_if<events::Goal>(&e)) out.push_back(*g);
    return out;
  }
  std::shared_ptr<GoalRunner> goal_runner = std::make_shared<GoalRunner>();
};

TEST_F(LongTaskTest, TheSameFailureThreeTimesWithNothingChangedBlocks) {
  ASSERT_EQ(goal_set(*state, "  test -f done.txt ", {}), std::nullopt);
  goal_runner->own = {exits(1, "")};
  EXPECT_EQ(run({scripted_text("a"), scripted_text("b"), scripted_text("c")}), TaskOutcome::blocked);
  // Run once; the two later stops count the same failure again without running it.
  EXPECT_EQ(goal_runner->commands, std::vector<std::string>{"test -f done.txt"});
  const std::vector<events::Goal> goals = goal_events();
  ASSERT_EQ(goals.size(), 4u);
  EXPECT_EQ(goals[0], (events::Goal{"test -f done.txt", "set", std::nullopt, false, 0}));
  EXPECT_EQ(goals[1], (events::Goal{"test -f done.txt", "failed", 1, true, 1}));
  EXPECT_EQ(goals[2], (events::Goal{"test -f done.txt", "failed", std::nullopt, false, 2}))
      << "a failure counted again without a run carries no code";
  EXPECT_EQ(goals[3], (events::Goal{"test -f done.txt", "blocked", std::nullopt, false, 3}));
  EXPECT_THAT(notes().back(), HasSubstr("error: blocked: `test -f done.txt` failed the same way 3 times in a row "
                                        "(exit 1), and tovrin code's work didn't change that: (no output). The goal "
                                        "stays set"));
  EXPECT_TRUE(state->goal.command.has_value());
  // The model was told why it goes on, as the goal's messages.
  EXPECT_THAT(state->messages[2].value("content", ""), HasSubstr("The goal isn't met: `test -f done.txt` fails: exit code 1"));
  EXPECT_EQ(state->messages[4].value("content", ""),
            "The goal isn't met: `test -f done.txt` failed as above (exit 1), and nothing changed since, so it wasn't "
            "run again. Change what makes it fail, or say plainly what stops you.");
  const std::vector<json::Json> lines = records("goal");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["state"], "blocked");
  EXPECT_EQ(lines[3]["ran"], false);
  EXPECT_EQ(lines[3]["same"], 3);
  EXPECT_FALSE(lines[3].contains("status"));
}

// A check the person stopped didn't fail: with nothing changed since, the next
// final answer runs it again instead of counting the failure before it anew.
TEST_F(LongTaskTest, ACheckAfterAStoppedOneRunsAgainWithNothingChanged) {
  ASSERT_EQ(goal_set(*state, "make test", {}), std::nullopt);
  ToolOutcome stopped{"partial", std::nullopt, 1.0};
  stopped.stopped = true;
  goal_runner->own = {exits(2, "FAIL"), stopped, exits(0, "ok")};
  // Fails; an edit, and the next check is stopped, which ends the turn.
  EXPECT_EQ(run({scripted_text("a"), scripted_calls({call("c1", "edit")}), scripted_text("b")}), TaskOutcome::stopped);
  ASSERT_EQ(goal_runner->commands.size(), 2u);
  turn_push_person_message(*state, json::Json{{"role", "user"}, {"content", "carry on"}});
  EXPECT_EQ(run({scripted_text("c")}), TaskOutcome::done);
  EXPECT_EQ(goal_runner->commands.size(), 3u) << "the check after the stopped one ran";
  EXPECT_FALSE(state->goal.command.has_value());
}

// A check that ended without an exit code (past its time limit) writes its
// "goal" line without a "code" key; one that exited has its code.
TEST_F(LongTaskTest, AGoalLineHasACodeOnlyWhenTheCheckExitedWithOne) {
  ASSERT_EQ(goal_set(*state, "make test", {}), std::nullopt);
  ToolOutcome timed_out{"still building", std::nullopt, 600.0};
  timed_out.timed_out = true;
  goal_runner->own = {timed_out, exits(2, "FAIL")};
  // The first stop runs it (past its limit); an edit, and the next runs it again (exit 2);
  // two stops with nothing changed count that failure twice more.
  EXPECT_EQ(run({scripted_text("a"), scripted_calls({call("c1", "edit")}), scripted_text("b"), scripted_text("c"),
                 scripted_text("d")}),
            TaskOutcome::blocked);
  EXPECT_EQ(goal_runner->commands.size(), 2u);
  std::vector<json::Json> checks;
  for (const json::Json& line : records("goal"))
    if (line.value("state", "") != "set") checks.push_back(line);
  ASSERT_GE(checks.size(), 2u);
  EXPECT_FALSE(checks[0].contains("code")) << checks[0].dump();
  EXPECT_EQ(checks[1]["code"], 2) << checks[1].dump();
}

TEST_F(LongTaskTest, FailuresThatDifferOnlyInTimingsCountAsTheSame) {
  ASSERT_EQ(goal_set(*state, "make test", {}), std::nullopt);
  goal_runner->own = {exits(2, "FAIL in 0.31s at 12:03:44"), exits(2, "FAIL in 0.29s at 12:03:51\u00a0"),
                      exits(2, "FAIL in 1 ms at 12:04:02\u3000 \t\n")};
  // Each stop follows an edit, so the command runs again every time; the later
  // outputs' trailing blanks (a no-break and an ideographic space among them)
  // don't make them different failures.
  EXPECT_EQ(run({scripted_calls({call("c1", "edit")}), scripted_text("a"), scripted_calls({call("c2", "edit")}),
                 scripted_text("b"), scripted_calls({call("c3", "edit")}), scripted_text("c")}),
            TaskOutcome::blocked);
  EXPECT_EQ(goal_runner->commands.size(), 3u);
  const std::vector<events::Goal> goals = goal_events();
  ASSERT_EQ(goals.size(), 4u);
  EXPECT_EQ(goals[3], (events::Goal{"make test", "blocked", 2, true, 3}));
  EXPECT_EQ(records("goal").back()["line"], "FAIL in 1 ms at 12:04:02");
}

TEST_F(LongTaskTest, APassingGoalIsClearedAndItsUnsentNoteWithdrawn) {
  state->note = "earlier";
  ASSERT_EQ(goal_set(*state, "true", {}), std::nullopt);
  EXPECT_EQ(state->note, "earlier\n" + *state->goal.note);
  EXPECT_EQ(run({scripted_text("done")}), TaskOutcome::done);
  EXPECT_EQ(state->note, "earlier");
  EXPECT_FALSE(state->goal.command.has_value());
  EXPECT_THAT(notes(), ::testing::Contains("info: the goal is met: `true` passes, exit 0; no goal is set now"));
  const std::vector<json::Json> lines = records("goal");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["state"], "passed");
  EXPECT_EQ(lines[1]["checks"], 1);
}

TEST_F(LongTaskTest, SettingAGoalRefusesWithItsWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "/goal COMMAND: a command that passes, exit 0, once the work is done, such as /goal cargo test"},
      {"sudo make", "sudo make can't be a goal: sudo and su are never run"},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(goal_set(*state, text, {}), words) << text;
  state->options.sandboxed = false;
  EXPECT_THAT(goal_set(*state, "make", {}).value_or(""), HasSubstr("which needs the sandbox, and there's none here"));
  EXPECT_FALSE(state->goal.command.has_value());
}

TEST_F(LongTaskTest, TheSavedRulesDecideAboutAGoalAsAboutARunCall) {
  permissions::PermissionSet rules;
  rules.deny = permissions::rules_from_lines({"make deploy", "sudo"});
  rules.ask = permissions::rules_from_lines({"npm publish"});
  rules.allow = permissions::rules_from_lines({"make deploy", "npm *"});
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" make deploy --fast ", "make deploy --fast can't be a goal: a permission of yours refuses it (/permissions)"},
      {"npm publish", "npm publish can't be a goal: a permission of yours asks before it runs, and a goal runs it "
                      "again and again (/permissions)"},
      // The never list speaks first, and a rule for another command says nothing.
      {"sudo make", "sudo make can't be a goal: sudo and su are never run"},
      {"make test", std::nullopt},
      {"npm test", std::nullopt},
  };
  for (const auto& [text, words] : cases) {
    state->goal = GoalState{};
    EXPECT_EQ(goal_set(*state, text, rules), words) << text;
    EXPECT_EQ(state->goal.command.has_value(), !words.has_value()) << text;
  }
}

TEST_F(LongTaskTest, ClearingAGoalWhoseNoteWasSentLeavesThePendingNoteAsItIs) {
  ASSERT_EQ(goal_set(*state, "make", {}), std::nullopt);
  // The goal's note went with a message; what waits now is another note.
  state->note = "\n(a background command finished)\n";
  EXPECT_EQ(goal_command(*state), "make");
  EXPECT_EQ(state->note, "\n(a background command finished)\n");
}

TEST_F(LongTaskTest, InPlanModeTheGoalWaitsAndNeverRuns) {
  ASSERT_EQ(goal_set(*state, "make", {}), std::nullopt);
  state->options.mode = TaskMode::plan;
  EXPECT_EQ(run({scripted_text("plan")}), TaskOutcome::done);
  EXPECT_TRUE(goal_runner->commands.empty());
  EXPECT_THAT(notes(), ::testing::Contains("info: the goal waits: plan mode changes no files, so `make` is checked "
                                           "once tovrin code may change them"));
}

TEST_F(LongTaskTest, ClearingAGoalBeforeItWasRecordedWritesNothing) {
  state->record_file.reset();
  ASSERT_EQ(goal_set(*state, "make", {}), std::nullopt);
  EXPECT_EQ(goal_command(*state), "make");
  EXPECT_FALSE(state->note.has_value());
  EXPECT_TRUE(goal_events().empty());
}

// The goal's check through the task's own tool runner, in the real sandbox: its
// run becomes the task's latest run, its output kept under the step's number.
class GoalThroughTheRunner : public RunnerLoopTest {
 protected:
  GoalThroughTheRunner() : RunnerLoopTest(TaskMode::go) {}
};

TEST_F(GoalThroughTheRunner, TheCheckIsTheLatestRunAndKeepsItsOutput) {
  ASSERT_EQ(goal_set(*state, "echo goal-ran", {}), std::nullopt);
  EXPECT_EQ(run({scripted_text("done")}), TaskOutcome::done);
  EXPECT_FALSE(state->goal.command.has_value()) << "a pass empties the goal";
  const runner::TaskTools* tools = runner::task_tools_of(state->tool_runner);
  ASSERT_TRUE(tools);
  ASSERT_FALSE(tools->commands_run.empty());
  EXPECT_EQ(tools->commands_run.back(), "echo goal-ran");
  ASSERT_TRUE(tools->files.kept_outputs.contains(state->steps));
  EXPECT_NE(tools->files.kept_outputs.at(state->steps).find("goal-ran"), std::string::npos);
}

TEST_F(LongTaskTest, TwoCallsBackAndForthAreToldThenStopped) {
  const std::string a = R"({"path":"a"})", b = R"({"path": "b"})";
  goal_runner->results = {{"A", "ok", std::nullopt}, {"B", "ok", std::nullopt}, {"A", "ok", std::nullopt},
                          {"B", "ok", std::nullopt}, {"A", "ok", std::nullopt}, {"B", "ok", std::nullopt},
                          {"A", "ok", std::nullopt}};
  std::vector<tovrin::testing::ScriptedReply> replies;
  for (int i = 0; i < 7; ++i) replies.push_back(scripted_calls({call("c" + std::to_string(i), "edit", i % 2 ? b : a)}));
  EXPECT_EQ(run(std::move(replies)), TaskOutcome::limit);
  const std::vector<std::string> said = notes();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "info: tovrin code is going round in circles: edit and edit back and forth, with the same "
                     "results; it was told to try another way");
  EXPECT_EQ(said[1], "error: still going round in circles after being told once: edit and edit back and forth, with "
                     "the same results; stopped there");
  const std::vector<json::Json> stuck = records("stuck");
  ASSERT_EQ(stuck.size(), 2u);
  EXPECT_EQ(stuck[1]["stopped"], true);
}

TEST(LoopWatch, OneTellPerRunThenAnyCauseStops) {
  StuckState watch;
  LoopVerdict first = loop_check_tell(watch, loop_cause::RepeatedCall{"read", 5});
  EXPECT_FALSE(first.stop);
  EXPECT_EQ(first.note, "tovrin code is going round in circles: the same read call 5 times in a row; it was told to "
                        "try another way");
  EXPECT_THAT(first.advice, ::testing::StartsWith("You've made this same call 5 times in a row"));
  LoopVerdict second = loop_check_tell(watch, loop_cause::NoRunnableCall{2});
  EXPECT_TRUE(second.stop);
  EXPECT_EQ(second.note, "still going round in circles after being told once: 2 steps in a row with no tool call "
                         "that could run; stopped there");
}

TEST(LoopWatch, CallKeysAllSameLooksFromThePositionToTheEnd) {
  struct Case {
    std::size_t from;
    std::vector<std::string> keys;
    bool same;
  };
  const std::vector<Case> cases = {
      {0, {}, false},
      {0, {"a"}, true},
      {0, {"a", "a", "a"}, true},
      {1, {"b", "a", "a"}, true},
      {0, {"b", "a", "a"}, false},
      {2, {"a", "a", "b"}, true},
      {1, {"a", "b", "a"}, false},
      {3, {"a", "b", "c"}, true},
      {4, {"a", "b", "c"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call_keys_all_same(c.from, c.keys), c.same) << c.from << " of " << c.keys.size();
}

TEST(LoopWatch, RunResultsAreComparedWithoutTheirTimings) {
  StuckState watch;
  for (int i = 0; i < 3; ++i) {
    loop_check_remember_call(watch, "run", R"({"command":"make"})", "exit code 2, 0." + std::to_string(i) + " s\nboom");
    loop_check_remember_call(watch, "run", R"({ "command" : "ls" })", "exit code 0, 1.0 s\nx");
  }
  EXPECT_EQ(loop_check_back_and_forth(watch), (std::pair<std::string, std::string>{"run", "run"}));
  loop_check_remember_call(watch, "run", R"({"command":"make"})", "exit code 2, 0.1 s\nother");
  EXPECT_EQ(loop_check_back_and_forth(watch), std::nullopt);
}

TEST_F(LongTaskTest, TheAnswerCheckAsksOnceMoreThenTakesTheJson) {
  auto schema = answer_schema_parse("s.json", R"({"type":"object","required":["id"],"properties":{"n":{"type":"integer"}}})");
  ASSERT_TRUE(schema.has_value());
  state->options.answer_schema = std::make_shared<const AnswerSchema>(std::move(*schema));
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(
      std::vector<tovrin::testing::ScriptedReply>{scripted_text("```json\n{\"n\":\"x\"}\n```"),
                                                  scripted_text("{\"id\":1,\"n\":2}")});
  auto check = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal stop) -> Task<Result<TaskOutcome>> {
    TaskOutcome first = co_await turn_step_loop(*s, c, stop);
    co_return co_await turn_answer_check(*s, c, first, stop);
  };
  EXPECT_EQ(runtime->block_on(check(state.get(), client, stop)).value(), TaskOutcome::done);
  EXPECT_EQ(state->checked_answer, "{\"id\":1,\"n\":2}");
  const json::Json asked = client->requests().at(1).messages.back();
  EXPECT_EQ(asked.value("content", ""),
            "Your final answer must be only JSON that matches the JSON Schema given with the task, and it doesn't: "
            "the answer has no `id`, which it should; `n` should be an integer, and is a string. Answer again with "
            "only the JSON.");
  const std::vector<json::Json> checked = records("answer_checked");
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0]["matches"], false);
  EXPECT_EQ(checked[1]["attempt"], 2);
}

TEST_F(LongTaskTest, ASecondMismatchFailsTheTask) {
  state->options.answer_schema = std::make_shared<const AnswerSchema>(answer_schema_parse("s.json", "false").value());
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(
      std::vector<tovrin::testing::ScriptedReply>{scripted_text("1"), scripted_text("2")});
  auto check = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal stop) -> Task<Result<TaskOutcome>> {
    co_return co_await turn_answer_check(*s, c, TaskOutcome::done, stop);
  };
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "0"}});
  EXPECT_EQ(runtime->block_on(check(state.get(), client, stop)).value(), TaskOutcome::error);
  EXPECT_EQ(notes().back(), "error: the final answer doesn't match s.json, asked for once more: the answer isn't "
                            "allowed there by the schema");
}

class CompactionTest : public LongTaskTest {
 protected:
  // A conversation whose older part is large: the person's words, a big read, then a small step.
  void SetUp() override {
    LongTaskTest::SetUp();
    state->messages.push_back(json::Json{{"role", "assistant"}, {"content", ""},
                                         {"tool_calls", json::Json::array({{{"id", "c1"}, {"type", "function"},
                                                                            {"function", {{"name", "read"}, {"arguments", "{\"path\":\"big\"}"}}}}})}});
    state->messages.push_back(json::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read"},
                                         {"content", std::string(30000, 'x')}, {"tovrin_step", 1}});
    state->pieces.push_back(ResultRecord{"read", "c1", "read big", 2, 1, false});
    state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "looking"}});
    state->steps = 1;
  }
  std::optional<TaskOutcome> compact(std::vector<tovrin::testing::ScriptedReply> replies) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto go = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal stop) -> Task<Result<std::optional<TaskOutcome>>> {
      co_return co_await turn_compact(*s, c, stop, 1'000'000, std::nullopt, 3);
    };
    return runtime->block_on(go(state.get(), client, stop)).value();
  }
};

TEST_F(CompactionTest, TheSummaryStandsForTheOlderPart) {
  EXPECT_EQ(compact({scripted_text("  Goal: hi  ")}), std::nullopt);
  const StepRequest request = client->requests().at(0);
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.max_tokens, 3000u);
  EXPECT_EQ(request.reasoning_effort, "low");
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].value("content", "").size(), 170u);
  const std::string handoff = request.messages[1].value("content", "");
  EXPECT_THAT(handoff, ::testing::StartsWith("The task so far, between the lines:\n\n---\n[The person]: hi\n\n[The agent "
                                             "called read]: {\"path\":\"big\"}\n\n[read gave back]: xxx"));
  EXPECT_THAT(handoff, HasSubstr("(and 28000 more characters)"));
  EXPECT_THAT(handoff, ::testing::EndsWith("At most 400 words."));
  // The person's words, then the summary, then the kept part.
  ASSERT_EQ(state->messages.size(), 3u);
  EXPECT_EQ(state->messages[0], (json::Json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(state->messages[1].value("content", ""),
            "(A summary of the task so far, which you wrote to save room:)\n\nGoal: hi");
  EXPECT_EQ(state->messages[1].value("tovrin_part", ""), "summary");
  EXPECT_EQ(state->messages[2].value("content", ""), "looking");
  EXPECT_TRUE(state->pieces.empty());
  EXPECT_EQ(state->steps, 2u);
  ASSERT_EQ(records("summary").size(), 1u);
  EXPECT_TRUE(records("summary")[0]["focus"].is_null());
  EXPECT_EQ(count<events::ContextSummarised>(), 1u);
  // The event names the parts the summary stands for by their keys; the
  // person's words, put back, are not among them.
  for (const Event& e : events)
    if (const auto* summarised = std::get_if<events::ContextSummarised>(&e)) {
      EXPECT_EQ(summarised->summary, "summary:2");
      EXPECT_THAT(summarised->parts, ::testing::ElementsAre(::testing::StartsWith("calls:"), "call:c1"));
    }
}

// The person's /compact keeps only the newest answer whole, even when the
// whole conversation fits the share an automatic summary would keep.
TEST_F(CompactionTest, ThePersonsCompactKeepsOnlyTheNewestAnswer) {
  state->window = 131'072;
  state->window_reserve = 0;
  state->answer_tokens = 8'192;
  ASSERT_TRUE(kept_tail_start(*state, turn_context_budget(*state).keep_after_compact) == std::optional<std::size_t>(0))
      << "the conversation fits the automatic summary's share";
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(
      std::vector<tovrin::testing::ScriptedReply>{scripted_text("Goal: hi")});
  auto go = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal halt) -> Task<Result<std::optional<TaskOutcome>>> {
    co_return co_await turn_compact_job(*s, c, halt, std::nullopt);
  };
  EXPECT_EQ(runtime->block_on(go(state.get(), client, stop)).value(), std::nullopt);
  ASSERT_EQ(client->requests().size(), 1u) << "the summary was asked for";
  ASSERT_EQ(state->messages.size(), 3u);
  EXPECT_EQ(state->messages[1].value("tovrin_part", ""), "summary");
  EXPECT_EQ(state->messages[2].value("content", ""), "looking");
}

// The tool results of the newest steps keep their entries; one without an
// entry gets a new one, counted as the step before the summary and labelled by
// the first line of its content (the message's own step and label aside).
TEST_F(CompactionTest, ResultsLeftAfterTheSummaryKeepOrGetTheirEntries) {
  for (const char* id : {"c2", "c3"}) {
    state->messages.push_back(json::Json{{"role", "assistant"}, {"content", ""},
                                         {"tool_calls", json::Json::array({{{"id", id}, {"type", "function"},
                                                                            {"function", {{"name", "run"}, {"arguments", "{}"}}}}})}});
    state->messages.push_back(json::Json{{"role", "tool"}, {"tool_call_id", id}, {"name", "run"},
                                         {"content", "line one\nline two"}, {"tovrin_step", 7}, {"tovrin_label", "as sent"}});
  }
  state->pieces.push_back(ResultRecord{"run", "c3", "run kept", 7, 1, true});
  ASSERT_EQ(compact({scripted_text("Goal: on")}), std::nullopt);
  ASSERT_EQ(state->pieces.size(), 2u);
  EXPECT_EQ(state->pieces[0].call_id, "c2");
  EXPECT_EQ(state->pieces[0].label, "line one");
  EXPECT_EQ(state->pieces[0].step, 1u);  // the summary was step 2
  EXPECT_FALSE(state->pieces[0].cleared);
  EXPECT_EQ(state->pieces[1].call_id, "c3");
  EXPECT_EQ(state->pieces[1].label, "run kept");
  EXPECT_TRUE(state->pieces[1].cleared);
  EXPECT_EQ(state->messages[state->pieces[0].message_index].value("tool_call_id", ""), "c2");
  EXPECT_EQ(state->messages[state->pieces[1].message_index].value("tool_call_id", ""), "c3");
}

TEST_F(CompactionTest, FailuresLeaveTheConversationAsItWas) {
  const std::vector<json::Json> before = state->messages;
  EXPECT_EQ(compact({scripted_text("   ")}), TaskOutcome::limit);
  EXPECT_EQ(state->messages, before);
  EXPECT_EQ(state->steps, 2u);
  EXPECT_EQ(notes().back(), "error: the summary came back empty");
  state->step_prices = {1'000'000, 1'000'000};
  EXPECT_EQ(compact({}), TaskOutcome::budget);
  EXPECT_THAT(notes().back(), HasSubstr("error: the conversation needs a summary to go on, which may cost up to"));
  EXPECT_EQ(state->steps, 2u);
}

// The person's words put back before the summary stop at 4,000 tokens of
// words, or sooner where what they cost in the request would pass a quarter of
// the piece limit: with a small window and many short messages, 4,000 tokens
// of them would fill the room again at once, and every step would need a
// summary. The newest is put back whatever its size.
TEST_F(CompactionTest, ThePersonsWordsPutBackStayWithinTheirShare) {
  struct Case {
    const char* what;
    std::uint32_t window, reserve, answer;
    int count;
    std::size_t size;      // 0: "message N", each costing 13 tokens in the request
    std::size_t gathered;  // the newest ones, put back oldest first
  };
  const Case cases[] = {
      {"a small window's quarter (768 tokens) stops many short messages", 8192, 1024, 2048, 400, 0, 59},
      {"a large window keeps the 4,000 tokens of words", 131'072, 0, 1'000, 10, 3000, 4},
      {"the newest alone, past both, is put back whole", 8192, 1024, 2048, 1, 30000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    state->window = c.window;
    state->window_reserve = c.reserve;
    state->answer_tokens = c.answer;
    std::vector<std::string> words;
    for (int i = 0; i < c.count; ++i) {
      words.push_back(c.size == 0 ? "message " + std::to_string(100 + i)
                                  : std::to_string(i) + std::string(c.size - std::to_string(i).size(), 'w'));
      turn_push_person_message(*state, json::Json{{"role", "user"}, {"content", words.back()}});
      state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "answered " + std::to_string(i)}});
    }
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(
        std::vector<tovrin::testing::ScriptedReply>{scripted_text("Goal: on")});
    auto go = [](TurnState* s, std::shared_ptr<ModelClient> m, StopSignal halt) -> Task<Result<std::optional<TaskOutcome>>> {
      co_return co_await turn_compact(*s, m, halt, 1'000'000, std::nullopt, s->messages.size() - 1);
    };
    ASSERT_EQ(runtime->block_on(go(state.get(), client, stop)).value(), std::nullopt);
    std::vector<std::string> put_back;
    for (std::size_t i = 0; i < state->messages.size() && state->messages[i].value("tovrin_part", "") != "summary"; ++i)
      put_back.push_back(state->messages[i].value("content", ""));
    ASSERT_EQ(put_back.size(), c.gathered);
    EXPECT_TRUE(std::equal(put_back.begin(), put_back.end(), words.end() - static_cast<std::ptrdiff_t>(c.gathered)));
    EXPECT_EQ(state->messages.back().value("content", ""), "answered " + std::to_string(c.count - 1));
  }
}

// The loop watch counts a summary only once it is made: one the PreCompact
// hooks hold back or the budget refuses leaves the count of answers since the
// last summary as it was, and tells the model nothing; one made an answer
// after the last tells it, after the summary.
TEST_F(CompactionTest, OnlyASummaryMadeCountsForTheLoopWatch) {
  const std::string told =
      "info: tovrin code is going round in circles: the conversation filled its context again a step after a "
      "summary; it was told to try another way";
  struct Case {
    const char* what;
    std::optional<std::uint64_t> since;
    bool hook_holds, too_dear;
    std::optional<TaskOutcome> outcome;
    std::optional<std::uint64_t> after;
    bool tells;
  };
  const Case cases[] = {
      {"made an answer after the last: told", 1, false, false, std::nullopt, 0, true},
      {"made two answers after the last: nothing", 2, false, false, std::nullopt, 0, false},
      {"held back by a hook, an answer after the last", 1, true, false, std::nullopt, 1, false},
      {"held back by a hook, none before", std::nullopt, true, false, std::nullopt, std::nullopt, false},
      {"refused by the budget", 1, false, true, TaskOutcome::budget, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    events.clear();
    SetUp();
    state->stuck.steps_since_summary = c.since;
    if (c.hook_holds)
      state->hooks.yours.push_back(
          hooks::Hook{"PreCompact", std::nullopt, "echo 'not now' >&2; exit 2", std::chrono::seconds(60), true, {}});
    if (c.too_dear) state->step_prices = {1'000'000, 1'000'000};
    EXPECT_EQ(compact({scripted_text("Goal: hi")}), c.outcome);
    EXPECT_EQ(state->stuck.steps_since_summary, c.after);
    const std::vector<std::string> said = notes();
    EXPECT_EQ(std::count(said.begin(), said.end(), told), c.tells ? 1 : 0);
    EXPECT_EQ(records("stuck").size(), c.tells ? 1u : 0u);
    if (c.tells) {
      // The advice follows the summary, which is already in place.
      EXPECT_EQ(state->messages[1].value("tovrin_part", ""), "summary");
      EXPECT_THAT(state->messages.back().value("content", ""),
                  ::testing::StartsWith("The conversation keeps filling the room the model has"));
    }
  }
}

TEST_F(CompactionTest, ASmallOlderPartIsNotSummarised) {
  state->messages.edit(2)["content"] = "x";
  state->messages.edit(3)["content"] = std::string(30000, 'y');
  EXPECT_EQ(compact({}), std::nullopt);
  EXPECT_EQ(client->calls(), 0u);
}

}  // namespace
}  // namespace tovrin::agent::test
