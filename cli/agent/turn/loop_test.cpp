// The step loop: its ends, its limits, the budget, retries and stops, the calls
// of an answer and what it leaves in the conversation and the record file.
#include "cli/agent/turn/loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "cli/agent/run/background.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/totals.hpp"
#include "testing/agent/loop_test_support.hpp"

namespace tovrin::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_failure;
using tovrin::testing::scripted_text;
using tovrin::testing::scripted_until_stopped;
using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_F(LoopTest, PlainAnswerIsOneStepThatEndsDone) {
  EXPECT_EQ(run({scripted_text("hello")}), TaskOutcome::done);
  EXPECT_EQ(state->steps, 1u);
  // One step's events in their order.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<events::StepStarted>(events[0]));
  EXPECT_TRUE(std::holds_alternative<events::Context>(events[1]));
  EXPECT_TRUE(std::holds_alternative<events::ContextMap>(events[2]));
  EXPECT_TRUE(std::holds_alternative<events::StepDone>(events[3]));
  EXPECT_EQ(std::get<events::Text>(events[4]).text, "hello");
  // The request: the system prompt first, then the person's words without the turn's keys.
  const StepRequest request = client->requests().at(0);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].value("role", ""), "system");
  EXPECT_EQ(request.messages[1], (json::Json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(request.max_tokens, 1'000u);
  EXPECT_EQ(state->messages.back(), (json::Json{{"role", "assistant"}, {"content", "hello"}, {"tovrin_step", 1}}));

  EXPECT_EQ(turn_outcome_close(*state, TaskOutcome::done), TaskOutcome::done);
  const auto& done = std::get<events::TaskDone>(events.back());
  EXPECT_EQ(done.answer, "hello");
  EXPECT_EQ(done.outcome, "done");
  EXPECT_EQ(done.steps, 1u);
  EXPECT_EQ(done.exit, 0);
  const std::vector<json::Json> step = records("step");
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0]["step"], 1);
  EXPECT_EQ(records("system").size(), 1u);
  EXPECT_EQ(records("reply").at(0)["finish"], "Stop");
  EXPECT_EQ(records("task_done").size(), 1u);
}

// A host that reads no context map gets neither listing event; the step's
// "context" record lists the same parts either way.
TEST_F(LoopTest, WithoutContextEventsTheRecordStillListsEveryPart) {
  state->context_events = false;
  EXPECT_EQ(run({scripted_calls({call("a", "read")}), scripted_text("hello")}), TaskOutcome::done);
  for (const Event& e : events) {
    EXPECT_FALSE(std::holds_alternative<events::Context>(e));
    EXPECT_FALSE(std::holds_alternative<events::ContextMap>(e));
  }
  const std::vector<json::Json> listed = records("context");
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> kinds;
  for (const json::Json& part : listed[1]["parts"]) kinds.push_back(part["kind"].get<std::string>());
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"yours", "calls", "result"}));
}

TEST_F(LoopTest, StepLimitCountsStepsOfOneMessage) {
  struct Case {
    std::uint32_t max_steps;
    std::size_t requests;
    std::string note;
  };
  for (const Case& c : {Case{0, 0, "error: 0 steps for one message; stopped there"},
                        Case{1, 1, "error: 1 step for one message; stopped there"},
                        Case{2, 2, "error: 2 steps for one message; stopped there"}}) {
    SCOPED_TRACE(c.max_steps);
    SetUp();
    events.clear();
    state->options.max_steps = c.max_steps;
    EXPECT_EQ(run({scripted_calls({call("a", "read")}), scripted_calls({call("b", "read")}), scripted_text("x")}),
              TaskOutcome::limit);
    EXPECT_EQ(client->calls(), c.requests);
    EXPECT_THAT(notes(), ElementsAre(c.note));
  }
}

TEST_F(LoopTest, StepsCarriedFromAnEarlierRunCountAgainstTheLimit) {
  state->options.max_steps = 2;
  state->steps = 5;
  state->steps_carried = 2;
  EXPECT_EQ(run({scripted_text("never asked")}), TaskOutcome::limit);
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_EQ(state->steps_carried, 0u);
  EXPECT_EQ(state->run_first_step, 3u);
}

TEST_F(LoopTest, BudgetHoldsBackAStepThatMayCostMoreThanIsLeft) {
  // With these prices a step may cost exactly its answer limit: 1,000 millionths.
  state->step_prices = {0, 1};
  struct Case {
    std::uint64_t budget;
    TaskOutcome outcome;
    std::size_t requests;
  };
  for (const Case& c : {Case{1'000, TaskOutcome::done, 1}, Case{999, TaskOutcome::budget, 0}}) {
    SCOPED_TRACE(c.budget);
    SetUp();
    events.clear();
    state->step_prices = {0, 1};
    state->options.budget_micro_credits = c.budget;
    EXPECT_EQ(run({scripted_text("ok")}), c.outcome);
    EXPECT_EQ(client->calls(), c.requests);
  }
  EXPECT_THAT(notes(), ElementsAre("error: the next step may cost up to 0.001 credits, and 0.000999 are left of the "
                                   "budget"));
  EXPECT_EQ(state->steps, 0u);
}

TEST_F(LoopTest, DefaultPricesAgainstATinyBudget) {
  state->options.budget_micro_credits = 1'000;
  EXPECT_EQ(run({scripted_text("ok")}), TaskOutcome::budget);
  EXPECT_EQ(client->calls(), 0u);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_THAT(notes()[0], HasSubstr("credits, and 0.001 are left of the budget"));
  EXPECT_TRUE(records("step").empty());
}

TEST_F(LoopTest, TheCostOfAStepSaturatesInsteadOfWrapping) {
  // A wrapped product would come out small and let the step run.
  state->step_prices = {kMax, kMax};
  state->options.budget_micro_credits = kMax - 1;
  EXPECT_EQ(run({scripted_text("ok")}), TaskOutcome::budget);
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_THAT(notes().at(0), HasSubstr("may cost up to 18446744073709.551615 credits"));
}

TEST_F(LoopTest, ARaiseWhenAskedStartsThePassAgainAndSaturates) {
  state->step_prices = {0, 1};
  state->options.budget_micro_credits = 500;
  std::vector<HostQuestion> asked;
  auto ask = [&asked](HostQuestion q) -> Task<HostAnswer> {
    asked.push_back(q);
    co_return HostAnswer{HostAnswer::Kind::Raise, "", kMax};
  };
  state->options.ask_callback = std::make_shared<const HostAsker>(ask);
  EXPECT_EQ(run({scripted_text("ok")}), TaskOutcome::done);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<BudgetQuestion>(asked[0]), (BudgetQuestion{0, 500, 1'000}));
  EXPECT_EQ(state->options.budget_micro_credits, kMax);
  const std::vector<json::Json> budget = records("budget");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0]["raised_by"], kMax);
  EXPECT_EQ(budget[0]["budget"], kMax);
  EXPECT_EQ(state->steps, 1u);  // counted once, after the raise
}

TEST_F(LoopTest, AnyOtherAnswerToTheBudgetQuestionEndsWithBudget) {
  state->step_prices = {0, 1};
  state->options.budget_micro_credits = 500;
  auto ask = [](HostQuestion) -> Task<HostAnswer> { co_return HostAnswer{HostAnswer::Kind::No, "no", 0}; };
  state->options.ask_callback = std::make_shared<const HostAsker>(ask);
  EXPECT_EQ(run({scripted_text("ok")}), TaskOutcome::budget);
  EXPECT_EQ(client->calls(), 0u);
}

TEST_F(LoopTest, BusyPlaceIsTriedAgainWithTheSameRequest) {
  EXPECT_EQ(run({scripted_failure(StepFailureKind::busy, "the server is busy (503)"), scripted_text("ok")}),
            TaskOutcome::done);
  EXPECT_THAT(waits, ElementsAre(Wait(5s)));
  EXPECT_THAT(notes(), ElementsAre("info: the step didn't finish: the server is busy (503); trying again in 5 s (esc "
                                   "stops)"));
  const std::vector<StepRequest> requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].messages, requests[1].messages);
  EXPECT_EQ(state->steps, 1u);
  EXPECT_EQ(records("step").size(), 1u);
}

TEST_F(LoopTest, RetryWaitsFollowTheScheduleOrThePlacesOwnWait) {
  EXPECT_EQ(run({scripted_failure(StepFailureKind::busy, "busy"),
                 scripted_failure(StepFailureKind::busy_for, "too many requests", Wait(2500ms)),
                 scripted_failure(StepFailureKind::busy, "busy"), scripted_text("ok")}),
            TaskOutcome::done);
  EXPECT_THAT(waits, ElementsAre(Wait(5s), Wait(2500ms), Wait(40s)));
  EXPECT_THAT(notes()[1], HasSubstr("too many requests; rate-limited: trying again in 2 s (esc stops)"));
}

TEST_F(LoopTest, ARateLimitOfNoSecondsSaysOneSecond) {
  EXPECT_EQ(run({scripted_failure(StepFailureKind::busy_for, "slow down", Wait(0s)), scripted_text("ok")}),
            TaskOutcome::done);
  EXPECT_THAT(notes(), ElementsAre("info: the step didn't finish: slow down; rate-limited: trying again in 1 s (esc "
                                   "stops)"));
}

TEST_F(LoopTest, AFourthFailureIsFinal) {
  EXPECT_EQ(run({scripted_failure(StepFailureKind::busy, "busy 1"), scripted_failure(StepFailureKind::busy, "busy 2"),
                 scripted_failure(StepFailureKind::busy, "busy 3"), scripted_failure(StepFailureKind::busy, "busy 4"),
                 scripted_text("never")}),
            TaskOutcome::error);
  EXPECT_EQ(client->calls(), 4u);
  EXPECT_EQ(notes().back(), "error: busy 4");
  const std::vector<json::Json> failed = records("step_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "busy 4");
  EXPECT_EQ(failed[0]["step"], 1);
}

TEST_F(LoopTest, FinalFailuresEndWithTheirOutcomes) {
  struct Case {
    StepFailureKind kind;
    TaskOutcome outcome;
  };
  for (const Case& c : {Case{StepFailureKind::no_credits, TaskOutcome::budget},
                        Case{StepFailureKind::refused, TaskOutcome::refused},
                        Case{StepFailureKind::other, TaskOutcome::error}}) {
    SetUp();
    events.clear();
    EXPECT_EQ(run({scripted_failure(c.kind, "the words")}), c.outcome);
    EXPECT_THAT(notes(), ElementsAre("error: the words"));
    EXPECT_EQ(records("step_failed").size(), 1u);
  }
}

TEST_F(LoopTest, BudgetReachedMidAnswerBooksItsUsage) {
  tovrin::testing::ScriptedReply reply = scripted_failure(StepFailureKind::budget, "the budget ran out mid-answer");
  std::get<StepFailure>(reply.result).usage = StepUsage{.read = 10, .micro_credits = 700};
  EXPECT_EQ(run({reply}), TaskOutcome::budget);
  EXPECT_EQ(state->spent_micro_credits, 700u);
  EXPECT_EQ(count<events::StepDone>(), 1u);
  EXPECT_THAT(notes(), ElementsAre("error: the budget ran out mid-answer"));
  EXPECT_TRUE(records("step_failed").empty());
}

TEST_F(LoopTest, AStopDuringARetryWaitEndsWithTheFailureAsAnError) {
  // The stop ends the retries: the failure that waited is final, in its own words.
  struct Case {
    tovrin::testing::ScriptedReply failure;
    std::string words;
  };
  for (const Case& c : {Case{scripted_failure(StepFailureKind::busy, "the server is busy (503)"),
                             "the server is busy (503)"},
                        Case{scripted_failure(StepFailureKind::busy_for, "too many requests", Wait(20s)),
                             "too many requests"}}) {
    SetUp();
    events.clear();
    stop = StopSignal();
    StopSignal stop_copy = stop;
    state->retry_sleep = [stop_copy](Wait) mutable -> Task<void> {
      stop_copy.request();
      (void)co_await sleep_for(std::chrono::seconds(30));
    };
    EXPECT_EQ(run({c.failure, scripted_text("never")}), TaskOutcome::error);
    EXPECT_EQ(client->calls(), 1u);
    EXPECT_EQ(notes().back(), "error: " + c.words);
    ASSERT_EQ(records("step_failed").size(), 1u);
    EXPECT_EQ(records("step_failed")[0]["error"], c.words);
  }
}

TEST_F(LoopTest, AStopMidAnswerKeepsWhatWasPaid) {
  struct Case {
    std::optional<StepUsage> usage;
    std::string note;
    std::uint64_t spent;
  };
  for (const Case& c : {Case{std::nullopt, "info: stopped mid-answer", 0},
                        Case{StepUsage{.micro_credits = 0}, "info: stopped mid-answer", 0},
                        Case{StepUsage{.micro_credits = 42}, "info: stopped mid-answer; what was written is paid for",
                             42}}) {
    SetUp();
    events.clear();
    stop = StopSignal();
    StopSignal stop_copy = stop;
    state->event_sink = [this, stop_copy](Event e) mutable {
      if (std::holds_alternative<events::StepStarted>(e)) stop_copy.request();
      events.push_back(std::move(e));
    };
    EXPECT_EQ(run({scripted_until_stopped(c.usage)}), TaskOutcome::stopped);
    EXPECT_EQ(notes().back(), c.note);
    EXPECT_EQ(state->spent_micro_credits, c.spent);
    EXPECT_EQ(count<events::StepDone>(), c.usage ? 1u : 0u);
  }
}

TEST_F(LoopTest, StopsAtTheTopOfAPass) {
  stop.request();
  EXPECT_EQ(run({scripted_text("never")}), TaskOutcome::stopped);
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_THAT(notes(), ElementsAre("info: stopped; the changes so far are kept"));
}

TEST_F(LoopTest, AStopAfterTheStepLeftFromBeforeTheRunIsForgotten) {
  state->steer->steer.stop_after_step = true;
  EXPECT_EQ(run({scripted_text("ok")}), TaskOutcome::done);
}

TEST_F(LoopTest, AStopAfterTheStepLetsTheCallsFinish) {
  std::shared_ptr<TurnInbox> steer = state->steer;
  state->event_sink = [this, steer](Event e) {
    if (std::holds_alternative<events::Text>(e)) {
      std::lock_guard lock(steer->lock);
      steer->steer.stop_after_step = true;
    }
    events.push_back(std::move(e));
  };
  EXPECT_EQ(run({scripted_calls({call("a", "read"), call("b", "read")}, "looking"), scripted_text("never")}),
            TaskOutcome::stopped);
  EXPECT_EQ(runner->seen.size(), 2u);
  EXPECT_EQ(client->calls(), 1u);
  EXPECT_EQ(notes().back(), "info: stopped after that step, as asked; the changes so far are kept");
}

TEST_F(LoopTest, TheStopWinsOverAStopAfterTheStep) {
  state->event_sink = [this](Event e) {
    if (std::holds_alternative<events::Text>(e)) {
      stop.request();
      std::lock_guard lock(state->steer->lock);
      state->steer->steer.stop_after_step = true;
    }
    events.push_back(std::move(e));
  };
  EXPECT_EQ(run({scripted_calls({call("a", "read")}, "looking"), scripted_text("never")}), TaskOutcome::stopped);
  EXPECT_EQ(notes().back(), "info: stopped; the changes so far are kept");
}

TEST_F(LoopTest, ACallThatEndsTheTaskLeavesTheLaterCallsNotRun) {
  runner->results = {{"first", "one", std::nullopt},
                     {"not run: it needs the person's yes, and no one is here to give it", "needs a yes",
                      TaskOutcome::needs_yes}};
  EXPECT_EQ(run({scripted_calls({call("a", "read"), call("b", "run"), call("c", "read")}), scripted_text("never")}),
            TaskOutcome::needs_yes);
  EXPECT_EQ(runner->seen.size(), 2u);
  ASSERT_EQ(state->pieces.size(), 3u);
  EXPECT_EQ(state->pieces[2].label, "not run");
  const json::Json& last = state->messages.back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "c");
  EXPECT_EQ(last["content"], "not run: the task stopped before this call");
  EXPECT_EQ(state->pieces[1].message_index, state->messages.size() - 2);
}

// The first sprout call of an answer starts the helpers of every sprout call in
// it; when a call between them ends the task, a later sprout call keeps the
// report its helper already wrote instead of being told it never ran.
TEST_F(LoopTest, ASproutCallAfterTheStopKeepsTheReportItsHelperWrote) {
  state->options.helper_setting = 1;
  runner->results = {{"no", "refused", TaskOutcome::refused}};
  EXPECT_EQ(run({scripted_calls({call("s1", "sprout", R"({"job":"find where a is set"})"), call("r", "run"),
                                 call("s2", "sprout", R"({"job":"find where b is set"})"),
                                 call("x", "read")}),
                 scripted_text("found it in src/x.py:1"), scripted_text("found it in src/x.py:1"),
                 scripted_text("never")}),
            TaskOutcome::refused);
  EXPECT_EQ(client->calls(), 3u) << "the answer and the two helpers";
  std::map<std::string, std::string> content;
  for (const json::Json& m : state->messages)
    if (m.value("role", "") == "tool") content[m.value("tool_call_id", "")] = m.value("content", "");
  EXPECT_THAT(content["s1"], ::testing::StartsWith("Sprout 1 reported"));
  EXPECT_EQ(content["r"], "no");
  EXPECT_THAT(content["s2"], ::testing::StartsWith("Sprout 2 reported"));
  EXPECT_EQ(content["x"], "not run: the task stopped before this call");
}

TEST_F(LoopTest, CallsWithoutIdsAreNumberedByStep) {
  EXPECT_EQ(run({scripted_calls({call("", "read"), call("", "read")}), scripted_text("done")}), TaskOutcome::done);
  ASSERT_EQ(runner->seen.size(), 2u);
  EXPECT_EQ(runner->seen[0].id, "call_1_0");
  EXPECT_EQ(runner->seen[1].id, "call_1_1");
  // The second request carries the answer with its calls and both results.
  const StepRequest second = client->requests().at(1);
  ASSERT_EQ(second.messages.size(), 5u);
  EXPECT_EQ(second.messages[2]["tool_calls"][1]["id"], "call_1_1");
  EXPECT_EQ(second.messages[3], (json::Json{{"role", "tool"}, {"tool_call_id", "call_1_0"}, {"name", "read"},
                                            {"content", "ok"}}));
}

TEST_F(LoopTest, TwoEmptyAnswersInARowCountAsFinishedWork) {
  EXPECT_EQ(run({scripted_text("  "), scripted_text("")}), TaskOutcome::done);
  EXPECT_EQ(client->calls(), 2u);
  EXPECT_THAT(notes(), ElementsAre("info: the model's answer was empty: it's asked to carry on or say it's done"));
  const json::Json& asked = state->messages.at(2);
  EXPECT_EQ(asked["tovrin_part"], "empty");
  EXPECT_EQ(count<events::Text>(), 0u);
}

TEST_F(LoopTest, ThreeUnreadableCallsInARowEndWithALimit) {
  // One answer with three unreadable calls is enough.
  EXPECT_EQ(run({scripted_calls({call("a", "read", "{"), call("b", "read", "{"), call("c", "read", "{")})}),
            TaskOutcome::limit);
  EXPECT_EQ(notes().back(), "error: three unreadable answers in a row; stopped there");
}

TEST_F(LoopTest, AReadableCallStartsTheUnreadableCountAgain) {
  EXPECT_EQ(run({scripted_calls({call("a", "read", "{"), call("b", "read", "{"), call("c", "read")}),
                 scripted_calls({call("d", "read", "{"), call("e", "read", "{")}), scripted_text("done")}),
            TaskOutcome::done);
}

TEST_F(LoopTest, TheHostsSteeringJoinsBeforeTheNextRequest) {
  // Go asked for while the task's commands have no sandbox sets ask, and says why.
  struct Case {
    bool sandboxed;
    TaskMode mode;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases{
      {true, TaskMode::go, {}},
      {false, TaskMode::ask, {"info: " + sandbox_status_note()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sandboxed);
    SetUp();
    events.clear();
    state->options.sandboxed = c.sandboxed;
    state->options.max_steps = 5;
    std::shared_ptr<TurnInbox> steer = state->steer;
    state->event_sink = [this, steer](Event e) {
      if (std::holds_alternative<events::Text>(e) && std::get<events::Text>(e).text == "first") {
        std::lock_guard lock(steer->lock);
        steer->steer.joined_messages = {"also this"};
        steer->steer.mode = TaskMode::go;
        steer->steer.budget = 2'000'000'000;
        steer->steer.effort = "high";
      }
      events.push_back(std::move(e));
    };
    EXPECT_EQ(run({scripted_calls({call("a", "read")}, "first"), scripted_text("second")}), TaskOutcome::done);
    EXPECT_EQ(state->options.mode, c.mode);
    EXPECT_EQ(notes(), c.notes);
    EXPECT_EQ(state->options.budget_micro_credits, 2'000'000'000u);
    const StepRequest second = client->requests().at(1);
    EXPECT_EQ(second.messages.back(), (json::Json{{"role", "user"}, {"content", "also this"}}));
    EXPECT_EQ(second.reasoning_effort, "high");
    EXPECT_EQ(records("mode").at(0)["mode"], task_mode_word(c.mode)) << "the mode now in force";
    EXPECT_EQ(records("budget").at(0)["budget"], 2'000'000'000u);
    EXPECT_EQ(records("message").at(0)["joined"], true);
    EXPECT_EQ(state->yours.size(), 2u);
  }
}

// A background command that ends while the turn works is told to the model
// with the next call's result, not only with the person's next message.
TEST_F(LoopTest, ABackgroundCommandThatEndsMidTurnFollowsTheNextResult) {
  struct Case {
    bool ends_before_the_run;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.ends_before_the_run);
    SetUp();
    events.clear();
    const std::string id = state->background
                               ->add_if_room({"make watch", std::nullopt, Clock::now(), std::chrono::seconds(1800), "",
                                              false, Watch<StopRequest>{}})
                               .value();
    if (c.ends_before_the_run) state->background->background_record_end(id, EndReason::Exited, 2, 2.0);
    std::shared_ptr<BackgroundCommandSet> table = state->background;
    state->event_sink = [this, table, id](Event e) {
      if (std::holds_alternative<events::Text>(e)) table->background_record_end(id, EndReason::Exited, 2, 2.0);
      events.push_back(std::move(e));
    };
    EXPECT_EQ(run({scripted_calls({call("a", "read")}, "first"), scripted_text("done")}), TaskOutcome::done);
    const json::Json& result = state->messages[2];
    ASSERT_EQ(result.value("role", ""), "tool");
    EXPECT_EQ(result["content"], "ok\n(" + id + " `make watch` has ended: exit 2, after 2 s; read " + "run:" + id +
                                     " for its output.)");
    EXPECT_TRUE(state->pending_results.empty());
    EXPECT_EQ(count<events::BackgroundEnded>(), 1u);
    EXPECT_EQ(records("background").size(), 1u);
    EXPECT_EQ(state->checkpoints.change_count, c.ends_before_the_run ? 0u : 1u)
        << "each pass that finds it running moves the files mark on";
  }
}

// An answer that goes round the same words is cut before anyone reads it; with
// calls it is a loop: told once, and the second one ends the run with every
// call of the conversation answered.
TEST_F(LoopTest, AnAnswerThatGoesRoundTheSameWordsIsCutBeforeItIsShown) {
  std::string repeated = "Intro.";
  for (int i = 0; i < 10; ++i) repeated += " The build fails at step four.";
  const std::string kept = "Intro. The build fails at step four.";
  auto thinking = [&](tovrin::testing::ScriptedReply reply) {
    std::get<StepAnswer>(reply.result).reasoning = repeated;
    return reply;
  };
  struct Case {
    std::vector<tovrin::testing::ScriptedReply> replies;
    TaskOutcome outcome;
    std::vector<std::string> notes;
  };
  const std::string cut = "info: the answer went round the same words, so it was cut after the first copy (270 "
                          "characters)";
  const std::string thought = "info: its thinking went round the same words; 270 characters of it were cut from what "
                              "goes back to the model";
  std::vector<Case> cases;
  cases.push_back({{thinking(scripted_text(repeated))}, TaskOutcome::done, {thought, cut}});
  cases.push_back({{scripted_calls({call("a", "read")}, repeated), scripted_text("done")},
                   TaskOutcome::done,
                   {cut + "; it was told to try another way"}});
  cases.push_back({{scripted_calls({call("a", "read")}, repeated), scripted_calls({call("b", "read")}, repeated)},
                   TaskOutcome::limit,
                   {cut + "; it was told to try another way", cut,
                    "error: still going round in circles after being told once: an answer that repeated itself; "
                    "stopped there"}});
  for (Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    SetUp();
    events.clear();
    EXPECT_EQ(run(std::move(c.replies)), c.outcome);
    EXPECT_EQ(notes(), c.notes);
    std::vector<std::string> shown;
    for (const Event& e : events)
      if (const auto* t = std::get_if<events::Text>(&e)) shown.push_back(t->text);
    EXPECT_EQ(shown.front(), kept) << "the host sees the answer as it stands";
    // Every call in the conversation has its result, and no answer repeats.
    std::set<std::string> asked, answered;
    for (const json::Json& m : state->messages) {
      if (m.contains("tool_calls"))
        for (const json::Json& tc : m["tool_calls"]) asked.insert(tc["id"].get<std::string>());
      if (m.value("role", "") == "tool") answered.insert(m["tool_call_id"].get<std::string>());
      if (m.value("role", "") == "assistant") {
        EXPECT_NE(m.value("content", ""), repeated);
        EXPECT_FALSE(m.contains("reasoning_content") && m["reasoning_content"] == repeated);
      }
    }
    EXPECT_EQ(asked, answered);
  }
  // Told with the calls' results: the advice follows them as a note for the model.
  SetUp();
  EXPECT_EQ(run({scripted_calls({call("a", "read")}, repeated), scripted_text("done")}), TaskOutcome::done);
  EXPECT_EQ(state->messages[3].value("tovrin_part", ""), "cut");
  EXPECT_THAT(state->messages[3].value("content", ""), HasSubstr("Your last answer went round the same words"));
}

TEST_F(LoopTest, ACutWriteIsDroppedAndTheModelIsToldWhere) {
  tovrin::testing::ScriptedReply reply =
      scripted_calls({call("a", "write", R"({"path":"big.txt","content":"one\ntwo\nthr)")});
  std::get<StepAnswer>(reply.result).finish = FinishReason::length;
  EXPECT_EQ(run({reply, scripted_text("done")}), TaskOutcome::done);
  EXPECT_TRUE(runner->seen.empty());
  EXPECT_THAT(notes(), ElementsAre("info: the answer reached its length limit (1,000 tokens) 3 lines into big.txt: "
                                   "nothing was written, and it's asked for in parts of at most 400 lines"));
  const json::Json& cut = state->messages.at(2);
  EXPECT_EQ(cut["tovrin_part"], "cut");
  EXPECT_THAT(cut["content"].get<std::string>(), HasSubstr("Your call to write big.txt was cut off"));
}

TEST_F(LoopTest, ACutCallThatIsNotAWriteIsDroppedAndTheValidOneRuns) {
  tovrin::testing::ScriptedReply reply = scripted_calls({call("a", "read", "{}"), call("b", "run", R"({"command":)")});
  std::get<StepAnswer>(reply.result).finish = FinishReason::length;
  EXPECT_EQ(run({reply, scripted_text("done")}), TaskOutcome::done);
  ASSERT_EQ(runner->seen.size(), 1u);
  EXPECT_EQ(runner->seen[0].id, "a");
  const json::Json& cut = state->messages.at(3);
  EXPECT_THAT(cut["content"].get<std::string>(),
              ::testing::EndsWith("and was cut off; a tool call cut short was dropped. Make smaller edits, or write "
                                  "less at once."));
}

TEST_F(LoopTest, TheFactorIsLearnedFromWhatThePlaceCounted) {
  struct Case {
    double ratio;
    double factor;
  };
  for (const Case& c : {Case{0.1, 0.3}, Case{2.0, 1.5}, Case{1.0, 1.0}, Case{0.0, 0.77}}) {
    SetUp();
    state->tokens_factor = 0.77;
    const RequestSize size = turn_request_size(
        *state, shaped_build_messages(*state, turn_credits_left(*state), shaped_pinned_text(*state)));
    StepUsage usage;
    usage.read = static_cast<std::uint64_t>(c.ratio * static_cast<double>(size.raw));
    EXPECT_EQ(run({scripted_text("ok", usage)}), TaskOutcome::done);
    EXPECT_NEAR(state->tokens_factor, c.factor, 0.05);
  }
}

TEST_F(LoopTest, AConversationThatNoLongerFitsEndsWithALimit) {
  state->window = 1'010;  // 10 tokens of room besides the answer
  EXPECT_EQ(run({scripted_text("never")}), TaskOutcome::limit);
  EXPECT_EQ(client->calls(), 0u);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_THAT(notes()[0], ::testing::MatchesRegex("error: the conversation no longer fits the model's usable context "
                                                  "\\(about [0-9]+ of 10 tokens\\), even summarised; start a new "
                                                  "task with /new"));
}

TEST_F(LoopTest, TheSystemPromptIsRecordedOnlyWhenItChanges) {
  state->prompt_sections = {{"instructions", "how tovrin code works", "You work."}, {"project", "p", "Here."}};
  std::ofstream(dir.path() / "a.txt") << "A";
  state->pinned_files = {"a.txt"};
  EXPECT_EQ(run({scripted_calls({call("a", "read")}), scripted_text("done")}), TaskOutcome::done);
  // A step's own lines come in the order it makes them: the prompt, then the pinned files, then the context.
  std::vector<std::string> kinds;
  const std::vector<json::Json> lines = read_file_lines(dir.path() / (task_id + ".jsonl")).value();
  for (const json::Json& line : lines) {
    const std::string kind = line.value("record", "");
    if (kind == "step" || kind == "system" || kind == "pinned" || kind == "context") kinds.push_back(kind);
  }
  EXPECT_THAT(kinds, ElementsAre("step", "system", "pinned", "context", "step", "context"));
  const std::vector<json::Json> system = records("system");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0]["text"], "You work.\n\nHere.");
  EXPECT_EQ(system[0]["parts"], (json::Json::array({json::Json{{"kind", "instructions"}, {"bytes", 9}},
                                                     json::Json{{"kind", "project"}, {"bytes", 5}}})));
  // The map marks every part new at the first step, and only what came since at the second.
  std::vector<const events::ContextMap*> maps;
  for (const Event& e : events)
    if (const auto* m = std::get_if<events::ContextMap>(&e)) maps.push_back(m);
  ASSERT_EQ(maps.size(), 2u);
  for (const ContextMapPart& p : maps[0]->parts) EXPECT_TRUE(p.is_new) << p.key;
  std::vector<std::string> fresh;
  for (const ContextMapPart& p : maps[1]->parts)
    if (p.is_new) fresh.push_back(p.key);
  EXPECT_THAT(fresh, ElementsAre("turn:1:calls", "call:a"));

  // A prompt that changed is recorded again, once, at the step that first sends it.
  state->prompt_sections = {{"instructions", "how tovrin code works", "You work harder."}};
  turn_push_person_message(*state, json::Json{{"role", "user"}, {"content", "again"}});
  EXPECT_EQ(run({scripted_text("done again")}), TaskOutcome::done);
  const std::vector<json::Json> again = records("system");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["text"], "You work harder.");
  EXPECT_EQ(again[1]["step"], 3);
}

TEST_F(LoopTest, AHooksRequestToStopEndsTheWork) {
  state->hook_stop_pending = "enough";
  EXPECT_EQ(run({scripted_text("done")}), TaskOutcome::stopped);
  EXPECT_THAT(notes(), ElementsAre("error: a hook of yours stopped the task: enough"));
  EXPECT_EQ(records("hook_stop").at(0)["why"], "enough");
  EXPECT_FALSE(state->hook_stop_pending);
}

}  // namespace
}  // namespace tovrin::agent::test
