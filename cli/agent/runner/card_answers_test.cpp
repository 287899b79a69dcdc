// The person's answers on a call's card, given by the host (injected here as
// the full-screen session gives them): what runs, what the model is told, and
// what the task keeps of a yes or a no.
#include <gtest/gtest.h>

#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/wait.hpp"
#include "testing/agent/runner_test_support.hpp"

namespace tovrin::agent::test {
namespace {

using runner::CardAnswer;
using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_text;
namespace fs = std::filesystem;

class CardAnswers : public RunnerLoopTest {
 protected:
  CardAnswers() : RunnerLoopTest(TaskMode::ask) {}
  void SetUp() override {
    RunnerLoopTest::SetUp();
    cards.clear();
    events.clear();
  }
  void TearDown() override {
    RunnerLoopTest::TearDown();
    fs::remove(dir.path() / "made.txt");
  }
  runner::TaskTools& tools() { return *runner::task_tools_of(state->tool_runner); }
  // Answers each card with the next answer (the last repeats), keeping the cards shown.
  void answer_with(std::vector<CardAnswer> answers) {
    tools().card_asker = [this, answers](runner::CallCard card) -> Task<CardAnswer> {
      cards.push_back(std::move(card));
      co_return answers[std::min(cards.size(), answers.size()) - 1];
    };
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const json::Json& m : state->messages)
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    return out;
  }
  std::vector<std::string> ended_lines() const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (const auto* r = std::get_if<events::ToolResult>(&e)) out.push_back(r->summary);
    return out;
  }
  TaskOutcome run_calls(std::vector<ToolCall> calls) {
    std::vector<tovrin::testing::ScriptedReply> replies;
    for (ToolCall& c : calls) replies.push_back(scripted_calls({std::move(c)}));
    replies.push_back(scripted_text("ok"));
    return run(std::move(replies));
  }
  std::vector<runner::CallCard> cards;
};

std::string args(json::Json value) { return value.dump(); }

TEST_F(CardAnswers, AYesRunsTheCommandAndANoTellsTheModelWhy) {
  struct Case {
    CardAnswer answer;
    TaskOutcome outcome;
    bool made;
    std::string result;  // how the model's result begins
    std::string line;    // the person's line
  };
  const std::vector<Case> cases = {
      {{CardAnswer::Kind::Yes, "", 0}, TaskOutcome::done, true, "exit code 0", "ran touch made.txt: exit 0, "},
      {{CardAnswer::Kind::No, "  use the other file ", 0}, TaskOutcome::done, false,
       "not run: the person said no: use the other file", "you said no"},
      {{CardAnswer::Kind::No, "  ", 0}, TaskOutcome::done, false, "not run: the person said no", "you said no"},
      {{CardAnswer::Kind::Words, "try b.txt", 0}, TaskOutcome::done, false, "The person answered: try b.txt",
       "you answered: try b.txt"},
      {{CardAnswer::Kind::Outside, "", 0}, TaskOutcome::done, false, "not run: the person's answer wasn't a yes",
       "not run: o answers only a card to run outside the sandbox"},
      {{CardAnswer::Kind::Stop, "", 0}, TaskOutcome::stopped, false, "not run: the person stopped the task", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    answer_with({c.answer});
    // A no settles the skills in use that have no outcome yet as refused.
    tools().skills.used = {{"open", std::nullopt, false}};
    EXPECT_EQ(run_calls({call("c1", "run", args({{"command", "touch made.txt"}}))}), c.outcome) << c.result;
    EXPECT_EQ(fs::exists(dir.path() / "made.txt"), c.made) << c.result;
    ASSERT_EQ(cards.size(), 1u);
    const auto* card = std::get_if<runner::card::Command>(&cards[0]);
    ASSERT_TRUE(card) << c.result;
    EXPECT_EQ(card->command, "touch made.txt");
    ASSERT_FALSE(results().empty()) << c.result;
    EXPECT_EQ(results()[0].rfind(c.result, 0), 0u) << results()[0];
    if (c.line.empty()) {
      EXPECT_TRUE(ended_lines().empty());
    } else {
      ASSERT_EQ(ended_lines().size(), 1u) << c.result;
      EXPECT_EQ(ended_lines()[0].rfind(c.line, 0), 0u) << ended_lines()[0];
    }
    const bool no = c.answer.kind == CardAnswer::Kind::No;
    EXPECT_EQ(tools().skills.used[0].outcome, no ? std::optional<std::string>("you said no") : std::nullopt) << c.result;
    // The words of a no wait for the turn's end, which proposes them as a "don't".
    const bool words = no && !trim_white_space(c.answer.words).empty();
    EXPECT_EQ(state->no_reasons, words ? std::vector<std::string>{"use the other file"} : std::vector<std::string>{})
        << c.result;
    ASSERT_EQ(records("question").size(), 1u);
    ASSERT_EQ(records("answer").size(), 1u);
    TearDown();
  }
}

TEST_F(CardAnswers, AYesToASecretFileLetsThisReadInAndKeepsItAsRead) {
  dir.write(".env", "TOKEN=S3CRET\n");
  answer_with({{CardAnswer::Kind::Always, "", 0}});
  EXPECT_EQ(run_calls({call("c1", "read", args({{"path", ".env"}})), call("c2", "read", args({{"path", "./.env"}}))}),
            TaskOutcome::done);
  // The reach card takes no "always": each read of the file asks again.
  ASSERT_EQ(cards.size(), 2u);
  const auto* card = std::get_if<runner::card::Reach>(&cards[0]);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->what, ".env");
  EXPECT_EQ(card->risk, "it usually holds secrets");
  ASSERT_EQ(results().size(), 2u);
  EXPECT_NE(results()[0].find("S3CRET"), std::string::npos) << results()[0];
  EXPECT_EQ(state->secret_read, ".env");
  EXPECT_EQ(records("answer")[0].value("answer", ""), "Yes");
  EXPECT_EQ(records("secret_read").size(), 1u);
  EXPECT_TRUE(tools().rules.allow.empty());
}

TEST_F(CardAnswers, AYesToEveryEditLetsTheNextEditsRunUnasked) {
  dir.write("a.txt", "one\n");
  answer_with({{CardAnswer::Kind::EveryEdit, "", 0}});
  EXPECT_EQ(run_calls({call("c1", "read", args({{"path", "a.txt"}})),
                       call("c2", "edit", args({{"path", "a.txt"}, {"old", "one"}, {"new", "two"}})),
                       call("c3", "write", args({{"path", "b.txt"}, {"content", "new\n"}}))}),
            TaskOutcome::done);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<runner::card::Change>(cards[0]));
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "a.txt"), "two\n");
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "b.txt"), "new\n");
  EXPECT_TRUE(tools().every_edit);
}

// A hook's yes stands for the person's where a saved "always" could: a new
// file's write and a command with an "always" pattern run with no card, said
// so in a note. A chain of commands has no pattern, so its card is still shown,
// after a note saying why the hook's yes doesn't stand. Both hook events weigh
// the yes alike.
TEST_F(CardAnswers, AHooksYesStandsOnlyWhereAnAlwaysCould) {
  const std::string pre = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})";
  const std::string permission =
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
  struct Case {
    std::string event, answer;
    ToolCall call;
    std::size_t cards;
    std::string note;  // the note's start
  };
  const std::string stands = "info: a hook of yours said yes to ";
  const std::string doesnt =
      "info: a hook of yours said yes, which doesn't stand for yours here: your “always” couldn't answer this card";
  const std::vector<Case> cases = {
      {"PreToolUse", pre, call("c1", "write", args({{"path", "made.txt"}, {"content", "new\n"}})), 0, stands},
      {"PermissionRequest", permission, call("c1", "write", args({{"path", "made.txt"}, {"content", "new\n"}})), 0,
       stands},
      {"PermissionRequest", permission, call("c1", "run", args({{"command", "touch made.txt"}})), 0, stands},
      {"PreToolUse", pre, call("c1", "run", args({{"command", "touch made.txt && touch made.txt"}})), 1, doesnt},
      {"PermissionRequest", permission, call("c1", "run", args({{"command", "touch made.txt && touch made.txt"}})), 1,
       doesnt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.call.name + " " + c.call.arguments);
    fs::remove(dir.path() / "made.txt");
    state->hooks.yours.clear();
    state->hooks.yours.push_back(
        hooks::Hook{c.event, std::nullopt, "printf '%s' '" + c.answer + "'", std::chrono::seconds(60), true, {}});
    cards.clear();
    events.clear();
    answer_with({{CardAnswer::Kind::Yes, "", 0}});
    EXPECT_EQ(run_calls({c.call}), TaskOutcome::done);
    EXPECT_EQ(cards.size(), c.cards);
    EXPECT_TRUE(fs::exists(dir.path() / "made.txt"));
    const std::vector<std::string> said = note_texts(events);
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& n) { return n.starts_with(c.note); }))
        << ::testing::PrintToString(said);
  }
}


// A command a saved rule asks about asks every time: its card names the rule and
// offers no "always", and an "always" from the host runs it once and keeps no rule.
// The same command without the rule is offered its "always", which keeps one.
TEST_F(CardAnswers, ACardThatAsksEveryTimeOffersNoAlways) {
  for (const bool asks : {true, false}) {
    SetUp();
    if (asks) tools().rules.ask = permissions::rules_from_lines({"touch *"});
    answer_with({{CardAnswer::Kind::Always, "", 0}});
    EXPECT_EQ(run_calls({call("c1", "run", args({{"command", "touch made.txt"}}))}), TaskOutcome::done) << asks;
    EXPECT_TRUE(fs::exists(dir.path() / "made.txt")) << asks;
    ASSERT_EQ(cards.size(), 1u) << asks;
    const auto* card = std::get_if<runner::card::Command>(&cards[0]);
    ASSERT_TRUE(card) << asks;
    EXPECT_EQ(card->every_time.has_value(), asks);
    EXPECT_EQ(card->always.has_value(), !asks);
    EXPECT_EQ(runner::card_refuses_always(cards[0]), asks);
    EXPECT_EQ(tools().rules.allow.size(), asks ? 0u : 1u);
    EXPECT_EQ(records("answer")[0].value("answer", ""), asks ? "Yes" : "Always");
    TearDown();
  }
}

// An MCP card the gate prepares asks every time: shown, it offers no "always"
// (which the runner would take as a plain yes) and keeps what it says of the tool.
TEST(CardWithoutAlways, AnMcpCardThatAsksEveryTimeOffersNoAlways) {
  const runner::card::Mcp prepared{"tracker", "create_issue", "{}", "why", "it only reads, on this computer", true,
                                   std::nullopt};
  ASSERT_FALSE(runner::card_refuses_always(prepared));
  const runner::CallCard shown = runner::card_without_always(prepared);
  EXPECT_TRUE(runner::card_refuses_always(shown));
  const auto& mcp = std::get<runner::card::Mcp>(shown);
  EXPECT_EQ(mcp.risk, prepared.risk);
  EXPECT_EQ(mcp.arguments, prepared.arguments);
}

// Esc while a card waits stops the step, and the host answers the card "stop"
// for it: that answer is the stop's, not the person's, so no answer is recorded.
TEST_F(CardAnswers, OnlyANoOnAFetchCardIsReportedAsAsked) {
  struct Case {
    CardAnswer answer;
    std::size_t asked;  // the fetch's "asked" reports
  };
  const std::vector<Case> cases = {
      {{CardAnswer::Kind::No, " not that site ", 0}, 1},
      {{CardAnswer::Kind::Stop, "", 0}, 0},
      {{CardAnswer::Kind::Words, "use the docs folder", 0}, 0},
      {{CardAnswer::Kind::Outside, "", 0}, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    // The fetch tool is offered for this computer's model in a task that may wait for answers.
    state->options.place = "this computer";
    state->wait.allowed = true;
    answer_with({c.answer});
    run_calls({call("c1", "fetch", args({{"url", "https://docs.example/guide"}}))});
    ASSERT_EQ(cards.size(), 1u) << card_answer_text(c.answer) << (results().empty() ? "" : results()[0]);
    ASSERT_TRUE(std::holds_alternative<runner::card::Fetch>(cards[0])) << card_answer_text(c.answer);
    std::size_t asked = 0;
    for (const Event& e : events)
      if (const auto* w = std::get_if<events::WebReadEvent>(&e)) {
        EXPECT_EQ(w->read->how, "asked");
        EXPECT_EQ(w->read->decision, "you said no: not that site");
        ++asked;
      }
    EXPECT_EQ(asked, c.asked) << card_answer_text(c.answer);
    TearDown();
  }
}

TEST_F(CardAnswers, AStopWhileTheCardWaitsRecordsNoAnswer) {
  const std::vector<json::Json> calls = {
      {{"command", "touch made.txt"}},
      {{"command", "touch made.txt"}, {"outside", true}, {"why", "needs the net"}},
  };
  for (const json::Json& arguments : calls) {
    SetUp();
    tools().card_asker = [this](runner::CallCard card) -> Task<CardAnswer> {
      cards.push_back(std::move(card));
      stop.request();
      co_return CardAnswer{CardAnswer::Kind::Stop, "", 0};
    };
    EXPECT_EQ(run_calls({call("c1", "run", arguments.dump())}), TaskOutcome::stopped) << arguments.dump();
    EXPECT_EQ(cards.size(), 1u) << arguments.dump();
    EXPECT_FALSE(fs::exists(dir.path() / "made.txt")) << arguments.dump();
    EXPECT_EQ(records("question").size(), 1u) << arguments.dump();
    EXPECT_TRUE(records("answer").empty()) << arguments.dump();
    TearDown();
    stop = StopSignal{};
  }
}

// A call that waited for the person is asked again on its card when the wait
// is taken up: a stop there is the person's answer, and the wait stays for
// their next message.
TEST_F(CardAnswers, AStopOnTheCardOfAWaitingCallRunAgainKeepsTheWait) {
  state->wait.allowed = true;
  tools().card_asker = nullptr;  // nobody is here: the call waits
  EXPECT_EQ(run_calls({call("c1", "run", args({{"command", "touch made.txt"}}))}), TaskOutcome::needs_yes);
  ASSERT_TRUE(state->wait.calls.has_value());

  // Questions go to the task's asker, the call's card to the runner's.
  state->options.ask_callback = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> {
    co_return HostAnswer{HostAnswer::Kind::Yes, "", 0};
  });
  tools().card_asker = [this](runner::CallCard card) -> Task<CardAnswer> {
    cards.push_back(std::move(card));
    stop.request();
    co_return CardAnswer{CardAnswer::Kind::Stop, "", 0};
  };
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(
      std::vector<tovrin::testing::ScriptedReply>{scripted_text("ok")});
  auto settle = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal st)
      -> Task<Result<std::optional<TaskOutcome>>> { co_return co_await turn_wait_settle(*s, std::move(c), "", std::move(st)); };
  EXPECT_EQ(runtime->block_on(settle(state.get(), client, stop)).value(), TaskOutcome::needs_yes);
  EXPECT_EQ(cards.size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "made.txt"));
  EXPECT_TRUE(records("answered").empty());
  ASSERT_TRUE(state->wait.calls.has_value());
  EXPECT_EQ(state->wait.calls->calls.size(), 1u);
  stop = StopSignal{};
}
}  // namespace
}  // namespace tovrin::agent::test
