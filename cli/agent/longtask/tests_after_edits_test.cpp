// The tests after edits inside the step loop: who may run them, the person's
// card, the rounds of fixes, a stop during the run and what is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/agent/longtask/tests_after_edits.hpp"
#include "testing/agent/loop_test_support.hpp"

namespace tovrin::agent::test {
namespace {

using ::testing::ElementsAre;
using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_text;

// A runner whose "edit" calls change one file each and whose own commands end as scripted.
class TestsRunner : public ScriptedRunner {
 public:
  std::vector<ToolOutcome> own;
  std::vector<std::string> commands;
  Task<ToolCallResult> run_tool_call(TurnState& state, const ToolCall& call, std::string_view text,
                                     std::uint32_t& unreadable, std::vector<std::string>& kept, StopSignal stop,
                                     std::uint32_t step) override {
    if (call.name == "edit") ++state.edits_since_tests;
    co_return co_await ScriptedRunner::run_tool_call(state, call, text, unreadable, kept, stop, step);
  }
  // A scripted outcome marked stopped stands for the person's stop during the run.
  Task<ToolOutcome> run_own_command(TurnState&, std::string command, std::chrono::seconds, StopSignal stop,
                                    std::uint32_t) override {
    commands.push_back(command);
    const std::size_t i = commands.size() - 1;
    const ToolOutcome outcome = i < own.size() ? own[i] : ToolOutcome{"OK\n", 0, 0.5};
    if (outcome.stopped) stop.request();
    co_return outcome;
  }
};

class TestsAfterEditsTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    state->tool_runner = tests_runner;
    state->options.sandboxed = true;
    state->options.mode = TaskMode::go;
    state->facts.test_command = "cargo test";
  }
  // The person answers every card with `answer`; the cards are kept.
  void person_answers(HostAnswer::Kind answer) {
    state->options.ask_callback = std::make_shared<const HostAsker>([this, answer](HostQuestion q) -> Task<HostAnswer> {
      cards.push_back(std::get<CommandQuestion>(q));
      co_return HostAnswer{answer, {}, 0};
    });
  }
  // An edit, then "done", as often as asked.
  static std::vector<tovrin::testing::ScriptedReply> edit_then_done(int times) {
    std::vector<tovrin::testing::ScriptedReply> replies;
    for (int i = 0; i < times; ++i) {
      replies.push_back(scripted_calls({call("c" + std::to_string(i), "edit", "{}")}));
      replies.push_back(scripted_text("done"));
    }
    return replies;
  }
  std::vector<std::string> tests_messages() const {
    std::vector<std::string> out;
    for (const json::Json& m : state->messages)
      if (m.value("tovrin_part", "") == "tests") out.push_back(m.value("content", ""));
    return out;
  }
  std::shared_ptr<TestsRunner> tests_runner = std::make_shared<TestsRunner>();
  std::vector<CommandQuestion> cards;
};

TEST_F(TestsAfterEditsTest, WhenACardIsShownAndWhatItOffers) {
  struct Case {
    const char* name;
    TaskMode mode;
    bool sandbox;
    HostAnswer::Kind answer;
    bool carded;
    bool always_offered;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"go with a sandbox runs unasked", TaskMode::go, true, HostAnswer::Kind::No, false, false, true},
      {"ask mode asks; yes runs", TaskMode::ask, true, HostAnswer::Kind::Yes, true, true, true},
      {"ask mode asks; no leaves them", TaskMode::ask, true, HostAnswer::Kind::No, true, true, false},
      {"always runs them", TaskMode::ask, true, HostAnswer::Kind::Always, true, true, true},
      {"no sandbox asks even in go, without always", TaskMode::go, false, HostAnswer::Kind::Yes, true, false, true},
      {"always without a rule offered still runs them", TaskMode::go, false, HostAnswer::Kind::Always, true, false,
       true},
      {"plan mode never asks", TaskMode::plan, true, HostAnswer::Kind::Yes, false, false, false},
  };
  for (const Case& c : cases) {
    events.clear();
    SetUp();
    state->options.mode = c.mode;
    state->options.sandboxed = c.sandbox;
    person_answers(c.answer);
    EXPECT_EQ(run(edit_then_done(1)), TaskOutcome::done) << c.name;
    ASSERT_EQ(cards.size(), c.carded ? 1u : 0u) << c.name;
    if (c.carded) {
      EXPECT_EQ(cards[0].command, "cargo test");
      EXPECT_EQ(cards[0].reason, "tovrin code runs the project's tests after its edits.");
      EXPECT_EQ(cards[0].always.has_value(), c.always_offered) << c.name;
      EXPECT_EQ(cards[0].note, std::nullopt);
    }
    EXPECT_EQ(tests_runner->commands.size(), c.ran ? 1u : 0u) << c.name;
    const std::vector<std::string> said = notes();
    const std::string needs_yes = "info: the tests (`cargo test`) weren't run: that needs your yes";
    const bool told = std::count(said.begin(), said.end(), needs_yes) == 1;
    EXPECT_EQ(told, !c.ran) << c.name;
    tests_runner = std::make_shared<TestsRunner>();
    cards.clear();
  }
}

TEST_F(TestsAfterEditsTest, ThreeFailuresGiveTwoRoundsThenTheTurnEnds) {
  tests_runner->own = {ToolOutcome{"FAIL: a\n", 1, 1.5}, ToolOutcome{"", 2, 0.25},
                       ToolOutcome{"still\n", std::nullopt, 300, true}};
  EXPECT_EQ(run(edit_then_done(3)), TaskOutcome::done);
  EXPECT_THAT(notes(), ElementsAre("info: the tests fail; round 1 of 2 to fix them",
                                   "info: the tests fail; round 2 of 2 to fix them",
                                   "error: the tests still fail after 2 rounds of fixes"));
  const std::vector<std::string> handed = tests_messages();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_THAT(handed[0], ::testing::StartsWith("The tests fail (`cargo test`): "));
  EXPECT_THAT(handed[0], ::testing::HasSubstr("FAIL: a\n"));
  EXPECT_THAT(handed[0], ::testing::EndsWith("\nFix the cause, then stop."));
  EXPECT_THAT(handed[1], ::testing::HasSubstr("(no output)"));
  // Every run is recorded; a run ended by its time limit has no code.
  const std::vector<json::Json> lines = records("tests");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["command"], "cargo test");
  EXPECT_EQ(lines[0]["code"], 1);
  EXPECT_EQ(lines[1]["seconds"], 0.25);
  EXPECT_TRUE(lines[2]["code"].is_null());
  EXPECT_TRUE(state->tests.failing);
  EXPECT_FALSE(state->tests.passed_command.has_value());
  EXPECT_EQ(state->tests.checked_runs.size(), 3u);
  EXPECT_FALSE(state->tests.last_tests_passed);
}

TEST_F(TestsAfterEditsTest, AStoppedRunIsAFailureWithoutARound) {
  tests_runner->own = {ToolOutcome{"", std::nullopt, 1, false, true}};
  EXPECT_EQ(run(edit_then_done(1)), TaskOutcome::stopped);
  EXPECT_TRUE(tests_messages().empty());
  EXPECT_EQ(state->tests.fix_rounds, 0u);
  ASSERT_EQ(records("tests").size(), 1u);
  EXPECT_TRUE(records("tests")[0]["code"].is_null());
}

TEST_F(TestsAfterEditsTest, AStopWhileTheCardShowsEndsTheWaitAtOnce) {
  // The person stops while the card is up and nobody answers it; an answer the
  // card would give much later must not be what the turn waited for.
  state->options.mode = TaskMode::ask;
  state->options.ask_callback = std::make_shared<const HostAsker>([this](HostQuestion q) -> Task<HostAnswer> {
    cards.push_back(std::get<CommandQuestion>(q));
    stop.request();
    co_await tovrin::detail::alarm_after(std::chrono::seconds(120));
    co_return HostAnswer{HostAnswer::Kind::Yes, {}, 0};
  });
  EXPECT_EQ(run(edit_then_done(1)), TaskOutcome::stopped);
  EXPECT_EQ(cards.size(), 1u);
  EXPECT_TRUE(tests_runner->commands.empty());
  EXPECT_TRUE(records("tests").empty());
}

TEST_F(TestsAfterEditsTest, TheSameEditsNeverStartTheTestsTwice) {
  // A failure, then a final answer without new edits: no second run.
  tests_runner->own = {ToolOutcome{"FAIL\n", 1, 1}};
  std::vector<tovrin::testing::ScriptedReply> replies = edit_then_done(1);
  replies.push_back(scripted_text("I can't fix it"));
  EXPECT_EQ(run(std::move(replies)), TaskOutcome::done);
  EXPECT_EQ(tests_runner->commands.size(), 1u);
  EXPECT_EQ(tests_messages().size(), 1u);
}

TEST(TestsAfterEdits, TheCardsExtras) {
  EXPECT_EQ(ask_every_time_note(true), "Your permission asks every time.");
  EXPECT_EQ(ask_every_time_note(false), std::nullopt);
  EXPECT_EQ(always_offer_if_allowed("make *", true, false), "make *");
  EXPECT_EQ(always_offer_if_allowed("make *", false, false), std::nullopt);
  EXPECT_EQ(always_offer_if_allowed("make *", true, true), std::nullopt);
}

}  // namespace
}  // namespace tovrin::agent::test
