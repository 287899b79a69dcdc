// Waiting for the person's answer: a call that waits cuts its step short and
// puts the rest of the answer off; the next message settles the wait, by
// writing (the calls are answered as not run) or blank (they run now).
#include "cli/agent/turn/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/agent/run/background.hpp"
#include "testing/agent/loop_test_support.hpp"

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::call;
using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_text;
using namespace std::chrono_literals;

TEST(WaitTexts, TheWhatLosesTheReasonAtItsEnd) {
  struct Case {
    std::string text, why, what;
  };
  const std::vector<Case> cases = {
      {"run make deploy; it must reach the network", "it must reach the network", "run make deploy"},
      {"run make deploy; it must reach the network", "  it must reach the network ", "run make deploy"},
      {"edit a.txt; tovrin code gave no reason", "", "edit a.txt"},
      {"edit a.txt", "", "edit a.txt"},
      {" edit a.txt; another reason ", "the reason", "edit a.txt; another reason"},
  };
  for (const Case& c : cases) EXPECT_EQ(waiting_what_text(c.text, c.why), c.what) << c.text;
  EXPECT_EQ(to_json_value(call("c1", "read", R"({"path":"a"})")),
            (json::Json{{"id", "c1"}, {"name", "read"}, {"arguments", R"({"path":"a"})"}}));
}

// Makes every "edit" call wait for the person, as the gate does when no one
// can answer its card; other calls go to the scripted runner.
class WaitingRunner : public test::ScriptedRunner {
 public:
  bool ask_first = false;  // ask the person through the task's asker, then stop, as a card's Stop does
  std::vector<std::string> texts;  // the step's text each call came with
  Task<ToolCallResult> run_tool_call(TurnState& state, const ToolCall& c, std::string_view text,
                                     std::uint32_t& unreadable, std::vector<std::string>& kept, StopSignal stop,
                                     std::uint32_t step) override {
    texts.emplace_back(text);
    if (ask_first && state.options.ask_callback) {
      AskCallback ask = state.options.ask_callback;
      const HostAnswer answer = co_await (*ask)(HostQuestion{});
      if (answer.kind == HostAnswer::Kind::Stop) stop.request();
    }
    if (c.name == "edit") {
      seen.push_back(c);
      if (auto waits = turn_wait_answer_record(state, c, " it changes a file ", step, "edit a.txt; it changes a file"))
        co_return *waits;
      co_return ToolCallResult{"not run: needs a yes", "not run: needs a yes", TaskOutcome::needs_yes};
    }
    co_return co_await ScriptedRunner::run_tool_call(state, c, text, unreadable, kept, stop, step);
  }
};

class WaitTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    state->tool_runner = waiting;
  }

  // A wait of three calls made at `step` 4 after 2 steps of its message; the
  // first call already has its result.
  void three_waiting(std::optional<std::string> cut = std::nullopt) {
    state->steps = 4;
    json::Json calls = json::Json::array();
    for (const char* id : {"c1", "c2", "c3"})
      calls.push_back(json::Json{{"id", id}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}});
    turn_push_message(*state, json::Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}});
    turn_add_message_entry(*state, call("c1", "read"), 4, "one", "read");
    state->wait.calls = WaitingState{{call("c1", "read"), call("c2", "read"), call("c3", "run")}, "why", "read",
                                     "read", std::move(cut), 4, 2};
  }

  std::optional<TaskOutcome> settle(std::string message) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto turn = [](TurnState* s, std::shared_ptr<ModelClient> c, std::string m,
                   StopSignal stop) -> Task<Result<std::optional<TaskOutcome>>> {
      co_return co_await turn_wait_settle(*s, std::move(c), std::move(m), std::move(stop));
    };
    return runtime->block_on(turn(state.get(), client, std::move(message), stop)).value();
  }

  // The tool messages and cut notes after the first call's result, as "id: content" or "cut: text".
  std::vector<std::string> added() const {
    std::vector<std::string> out;
    for (const json::Json& m : state->messages) {
      if (m.value("tool_call_id", "") == "c1") out.clear();
      else if (m.value("role", "") == "tool") out.push_back(m.value("tool_call_id", "") + ": " + m.value("content", ""));
      else if (m.value("tovrin_part", "") == "cut") out.push_back("cut: " + m.value("content", ""));
    }
    return out;
  }

  std::shared_ptr<WaitingRunner> waiting = std::make_shared<WaitingRunner>();
  std::vector<tovrin::testing::ScriptedReply> replies;
};

TEST_F(WaitTest, ACallThatWaitsCutsItsStepShortAndPutsTheRestOff) {
  state->wait.allowed = true;
  const TaskOutcome outcome = run({scripted_calls(
      {call("r1", "read"), call("e1", "edit", R"({"path":"a.txt"})"), call("c1", "run"), call("r2", "read")})});
  EXPECT_EQ(outcome, TaskOutcome::needs_yes);
  EXPECT_EQ(client->calls(), 1u);
  EXPECT_EQ(waiting->seen.size(), 2u);  // the read, and the edit that waits

  const std::vector<json::Json> lines = records("waiting");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["call"], to_json_value(call("e1", "edit", R"({"path":"a.txt"})")));
  EXPECT_EQ(lines[0]["why"], " it changes a file ");  // as given
  EXPECT_EQ(lines[0]["what"], "edit a.txt");
  EXPECT_EQ(lines[0]["tool"], "edit");
  EXPECT_EQ(lines[0]["step"], 1);
  EXPECT_EQ(lines[0]["used"], 1);
  EXPECT_EQ(lines[1]["later"]["id"], "c1");
  EXPECT_EQ(lines[2]["later"]["id"], "r2");

  ASSERT_TRUE(state->wait.calls.has_value());
  std::vector<std::string> ids;
  for (const ToolCall& c : state->wait.calls->calls) ids.push_back(c.id);
  EXPECT_THAT(ids, ElementsAre("e1", "c1", "r2"));
  EXPECT_FALSE(state->wait.call_id.has_value());
  std::vector<std::string> answered;
  for (const json::Json& m : state->messages)
    if (m.value("role", "") == "tool") answered.push_back(m.value("tool_call_id", ""));
  EXPECT_THAT(answered, ElementsAre("r1"));  // the rest get theirs when the wait is settled
}

TEST_F(WaitTest, WithoutTheSwitchACallIsRefusedAndNothingWaits) {
  EXPECT_EQ(run({scripted_calls({call("e1", "edit"), call("r1", "read")})}), TaskOutcome::needs_yes);
  EXPECT_THAT(records("waiting"), IsEmpty());
  EXPECT_FALSE(state->wait.calls.has_value());
  state->run_first_step = 10;
  state->wait.allowed = true;
  ASSERT_TRUE(turn_wait_answer_record(*state, call("x", "run"), "", 12, "run it").has_value());
  EXPECT_EQ(state->wait.calls->used, 2u);
}

TEST_F(WaitTest, WritingInsteadAnswersTheOpenCallsAsNotRun) {
  three_waiting("the held note");
  EXPECT_EQ(settle("do something else"), std::nullopt);
  const std::string not_run = "not run: the person didn't answer this, and wrote to you instead";
  EXPECT_THAT(added(), ElementsAre("c2: " + not_run, "c3: " + not_run, "cut: the held note"));
  for (const json::Json& m : state->messages)
    if (m.value("tool_call_id", "") == "c3") {
      EXPECT_EQ(m["tovrin_step"], 4);
      EXPECT_EQ(m["tovrin_label"], "not run: you wrote instead");
    }
  ASSERT_EQ(records("answered").size(), 1u);
  EXPECT_EQ(records("answered")[0]["how"], "a message");
  EXPECT_FALSE(state->wait.calls.has_value());
  EXPECT_TRUE(waiting->seen.empty());
  EXPECT_EQ(settle(""), std::nullopt);  // nothing waits now: an empty message is only a message
  EXPECT_EQ(records("answered").size(), 1u);
}

TEST_F(WaitTest, ABlankMessageRunsTheCallsAndGoesOnWithTheStepsCounted) {
  three_waiting("held");
  replies = {scripted_text("all done.")};
  waiting->results = {{"ran", "ran it", std::nullopt}};
  EXPECT_EQ(settle(" \n\t "), TaskOutcome::done);
  EXPECT_EQ(client->calls(), 1u);
  std::vector<std::string> ran;
  for (const ToolCall& c : waiting->seen) ran.push_back(c.id);
  EXPECT_THAT(ran, ElementsAre("c2", "c3"));
  EXPECT_THAT(added(), ElementsAre("c2: ran", "c3: ok", "cut: held"));
  EXPECT_EQ(records("answered")[0]["how"], "carried on");
  EXPECT_EQ(records("task_done").size(), 1u);
  EXPECT_FALSE(state->wait.calls.has_value());
}

// A background command that ended while the calls waited is told with the
// first result carried on, before the next request, as in a step.
TEST_F(WaitTest, ABackgroundCommandThatEndedIsToldWithTheFirstCarriedOnResult) {
  three_waiting();
  const std::string id =
      state->background->add_if_room({"make watch", std::nullopt, Clock::now(), 1800s, "", false, Watch<StopRequest>{}})
          .value();
  state->background->background_record_end(id, EndReason::Exited, 0, 3.0);
  replies = {scripted_text("all done.")};
  waiting->results = {{"ran", "ran it", std::nullopt}};
  EXPECT_EQ(settle(""), TaskOutcome::done);
  EXPECT_THAT(added(),
              ElementsAre(fmt::format("c2: ran\n({} `make watch` has ended: exit 0, after 3 s; read run:{} for its "
                                      "output.)",
                                      id, id),
                          "c3: ok"));
}

// A sprout call that waited runs as helper jobs when the wait is carried on,
// not through the runner; the other calls get the waiting step's text again.
TEST_F(WaitTest, CarryingOnRunsAWaitingSproutCallAsHelperJobs) {
  state->options.helper_setting = 1;
  three_waiting();
  state->wait.calls->calls[1] = call("c2", "sprout", R"({"job":"find where a is set"})");
  replies = {scripted_text("a is set in src/a.py:1"), scripted_text("all done.")};
  EXPECT_EQ(settle(""), TaskOutcome::done);
  std::vector<std::string> ran;
  for (const ToolCall& c : waiting->seen) ran.push_back(c.id);
  EXPECT_THAT(ran, ElementsAre("c3")) << "the sprout call never reaches the runner";
  EXPECT_THAT(waiting->texts, ElementsAre("why"));
  const std::vector<std::string> got = added();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("c2: Sprout 1 reported, after 1 step:\na is set in src/a.py:1")) << got[0];
  EXPECT_EQ(got[1], "c3: ok");
  EXPECT_EQ(records("helper").size(), 1u);
}

TEST_F(WaitTest, CarryingOnCountsTheStepsAlreadyTaken) {
  three_waiting();
  state->options.max_steps = 2;  // the wait had used 2 already
  EXPECT_EQ(settle(""), TaskOutcome::limit);
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_THAT(notes(), ::testing::Contains("error: 2 steps for one message; stopped there"));
}

TEST_F(WaitTest, ACallThatEndsTheTaskStopsTheCallsAfterIt) {
  three_waiting();
  waiting->results = {{"no", "refused", TaskOutcome::refused}};
  replies = {scripted_text("never asked")};
  EXPECT_EQ(settle(""), TaskOutcome::refused);
  EXPECT_THAT(added(), ElementsAre("c2: no", "c3: not run: the task stopped before this call"));
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_EQ(records("answered")[0]["how"], "carried on");
}

TEST_F(WaitTest, StoppingInsteadOfAnsweringKeepsTheWait) {
  three_waiting();
  auto ask = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> {
    co_return HostAnswer{HostAnswer::Kind::Stop, "", 0};
  });
  state->options.ask_callback = ask;
  waiting->ask_first = true;
  waiting->results = {{"not run: the person stopped the task", "you stopped it", TaskOutcome::stopped}};
  EXPECT_EQ(settle(""), TaskOutcome::needs_yes);
  // The turn ends at once, and still with its one task_done.
  ASSERT_EQ(records("task_done").size(), 1u);
  EXPECT_EQ(records("task_done")[0]["outcome"], "needs_yes");
  EXPECT_EQ(count<events::TaskDone>(), 1u);
  EXPECT_EQ(state->options.ask_callback, ask);  // the host's asker is back
  EXPECT_THAT(added(), IsEmpty());
  EXPECT_THAT(records("answered"), IsEmpty());
  ASSERT_TRUE(state->wait.calls.has_value());
  EXPECT_EQ(state->wait.calls->calls.size(), 3u);

  stop = StopSignal();
  EXPECT_EQ(settle("never mind"), std::nullopt);  // the calls still wait for a later message
  EXPECT_EQ(added().size(), 2u);
  EXPECT_EQ(records("answered").size(), 1u);
}

}  // namespace
}  // namespace tovrin::agent
