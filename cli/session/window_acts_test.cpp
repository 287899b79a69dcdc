// Acts from the watch page, through the screen's own path: the act arrives as
// the worker's event with its reply slot, and the reply, the lines and the
// commands that leave are read back.
#include <gtest/gtest.h>

#include <memory>

#include "cli/session/window_acts.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::ReplayOut;
using tovrin::testing::SessionReplay;
namespace card = agent::runner::card;
namespace wa = watch::acts;
using watch::ActAnswer;
using watch::ActReply;

// Applies the act and gives the screen's reply ("said: …" or "why: …").
std::string window_test_act(SessionReplay& s, watch::PageAct act) {
  auto box = std::make_shared<watch::ActReplyBox>();
  s.event(worker_events::WindowAct{std::move(act), watch::ActReplySender(box)});
  ActReply reply;
  if (box->wait_for(std::chrono::milliseconds(0), reply) != watch::ActReplyBox::Outcome::Replied) return "no reply";
  return (reply.said ? "said: " : "why: ") + reply.words;
}

std::vector<CommandTag> window_test_tags(const ReplayOut& out) {
  std::vector<CommandTag> tags;
  for (const SessionCommand& c : out.outbox) tags.push_back(c.tag);
  return tags;
}

// A turn running with a card shown (the session's first card, number 1).
SessionReplay window_test_card(CallCard c) {
  SessionReplay s;
  s.line("go");
  s.event(worker_events::Card{std::move(c)});
  s.take();
  s.at(1'000'000 + 5'000);
  return s;
}

TEST(WindowActs, StopsAndUndoAnswerByWhetherATurnRuns) {
  const struct {
    const char* name;
    bool running;
    watch::PageAct act;
    std::string reply;
    std::vector<CommandTag> sent;
  } cases[] = {
      {"stop while idle", false, wa::Stop{}, "why: nothing is running", {}},
      {"stop while running", true, wa::Stop{}, "said: stopping", {CommandTag::Stop}},
      {"stop after the step while idle", false, wa::StopAfterStep{}, "why: nothing is running", {}},
      {"stop after the step", true, wa::StopAfterStep{}, "said: stopping once this step ends", {CommandTag::StopAfterStep}},
      {"undo while running", true, wa::Undo{}, "why: undo waits for this turn to end: stop it first", {}},
      {"undo while idle", false, wa::Undo{}, "said: undoing the last turn", {CommandTag::Undo}},
      {"model while running", true, wa::Model{"this computer", "m"},
       "why: switching waits for this turn to end: stop it first, or switch once it ends", {}},
      {"model without its place", false, wa::Model{" ", "m"},
       "why: a switch names a model and its place, as the models sheet lists them", {}},
      {"context while running", true, wa::Context{"a.txt", watch::ContextAction::pin},
       "why: shaping what the next step reads waits for this turn to end", {}},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    if (c.running) s.line("go");
    s.take();
    EXPECT_EQ(window_test_act(s, c.act), c.reply) << c.name;
    EXPECT_EQ(window_test_tags(s.take()), c.sent) << c.name;
  }
}

TEST(WindowActs, AStopSaysSoInTheTranscript) {
  SessionReplay s;
  s.line("go");
  s.take();
  window_test_act(s, wa::Stop{});
  const ReplayOut out = s.take();
  EXPECT_EQ(out.notices, std::vector<std::string>{"stopping"});
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines.back().find("from the window: stop"), std::string::npos);
}

TEST(WindowActs, SendingQueuesWhileATurnRunsAndRefusesBlanks) {
  SessionReplay idle;
  EXPECT_EQ(window_test_act(idle, wa::Send{"  \t"}), "why: there's nothing to send");
  EXPECT_TRUE(idle.take().outbox.empty());
  EXPECT_EQ(window_test_act(idle, wa::Send{" fix the test "}), "said: sent");
  ReplayOut out = idle.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Message);
  EXPECT_EQ(out.outbox[0].text, "fix the test");
  EXPECT_EQ(window_test_act(idle, wa::Send{"and the docs"}), "said: queued: it joins at the next step");
  EXPECT_EQ(window_test_tags(idle.take()), std::vector<CommandTag>{CommandTag::QueueMessage});
}

TEST(WindowActs, CommentsGoWithTheNextMessage) {
  SessionReplay s;
  EXPECT_EQ(window_test_act(s, wa::Comment{"src/a.rs", 12, "  "}), "why: a comment needs a file and some words");
  EXPECT_EQ(window_test_act(s, wa::Comment{" src/a.rs ", 12, " off by one "}), "said: kept for your next message");
  EXPECT_EQ(window_test_act(s, wa::Comment{"b.py", 3, "typo"}), "said: kept for your next message");
  ReplayOut kept = s.take();
  EXPECT_TRUE(kept.outbox.empty());
  ASSERT_FALSE(kept.lines.empty());
  EXPECT_NE(kept.lines.back().find("from the window: a comment on b.py, line 3, for your next message: typo"),
            std::string::npos);
  s.line("fix them");
  ReplayOut sent = s.take();
  ASSERT_EQ(sent.outbox.size(), 1u);
  EXPECT_EQ(sent.outbox[0].text, "fix them\n\nComments from the window:\n- src/a.rs, line 12: off by one\n- b.py, line 3: typo");
  EXPECT_TRUE(s.state.window_comments.empty());
}

TEST(WindowActs, AnAnswerNamesTheCardShowingAndAnAnswerItOffers) {
  const CallCard command = card::Command{"cargo test", "", std::string("cargo test *")};
  const CallCard reach = card::Reach{"~/.ssh/config", "", std::nullopt, ""};
  const struct {
    const char* name;
    CallCard shown;
    wa::Answer act;
    std::string reply;
    std::string line;  // the transcript's answer line, when answered
  } cases[] = {
      {"another card", command, {2, ActAnswer::yes, ""}, "why: that card isn't the one showing: it was answered, or another came", ""},
      {"always on a reach card", reach, {1, ActAnswer::always, ""}, "why: this card doesn't offer that answer; it offers yes, no, stop", ""},
      {"words on a command card", command, {1, ActAnswer::words, "hm"}, "why: this card doesn't offer that answer; it offers yes, always, no, stop", ""},
      {"yes", command, {1, ActAnswer::yes, ""}, "said: answered", "from the window: yes to run cargo test"},
      {"always", command, {1, ActAnswer::always, ""}, "said: answered", "from the window: yes to run cargo test, and always"},
      {"no with words", command, {1, ActAnswer::no, "  too slow "}, "said: answered", "from the window: no to run cargo test: too slow"},
      {"no with blanks", command, {1, ActAnswer::no, "   "}, "said: answered", "from the window: no to run cargo test"},
      {"stop by s", command, {1, ActAnswer::stop, ""}, "said: answered", "from the window: stop the task"},
      {"stop by esc", card::Pictures{2, "your server lab", 10}, {1, ActAnswer::stop, ""}, "said: answered", "from the window: stop the task"},
      {"words on a question", card::Model{"which one?", {}}, {1, ActAnswer::words, " the blue "}, "said: answered", "from the window: answered the blue"},
      {"empty words on a question", card::Model{"which one?", {}}, {1, ActAnswer::words, "  "}, "why: an answer in words needs its words", ""},
  };
  for (const auto& c : cases) {
    SessionReplay s = window_test_card(c.shown);
    EXPECT_EQ(window_test_act(s, c.act), c.reply) << c.name;
    ReplayOut out = s.take();
    if (c.line.empty()) {
      EXPECT_TRUE(s.state.card_shown.has_value()) << c.name;
      EXPECT_TRUE(out.outbox.empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(s.state.card_shown.has_value()) << c.name;
    EXPECT_FALSE(s.state.answer_from_window) << c.name;
    ASSERT_EQ(out.outbox.size(), 1u) << c.name;
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Answer) << c.name;
    ASSERT_FALSE(out.lines.empty()) << c.name;
    EXPECT_NE(out.lines.back().find(c.line), std::string::npos) << c.name << ": " << out.lines.back();
  }
}

TEST(WindowActs, ACardJustUpAndNoCardAreRefused) {
  SessionReplay none;
  EXPECT_EQ(window_test_act(none, wa::Answer{1, ActAnswer::yes, ""}),
            "why: no card is waiting: it may have been answered in the terminal");
  SessionReplay s;
  s.line("go");
  s.event(worker_events::Card{card::Command{"ls", "", std::nullopt}});
  s.take();
  EXPECT_EQ(window_test_act(s, wa::Answer{1, ActAnswer::yes, ""}),
            "why: that card has only just come up: answer it again in a moment");
  EXPECT_TRUE(s.state.card_shown.has_value());
}


TEST(WindowActs, ShapingTheNextStepGoesToTheWorkerWithItsReply) {
  SessionReplay s;
  EXPECT_EQ(window_test_act(s, wa::Context{" notes.txt ", watch::ContextAction::add}), "no reply")
      << "the worker answers it";
  const ReplayOut out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  const SessionCommand& c = out.outbox[0];
  EXPECT_EQ(c.tag, CommandTag::Context);
  EXPECT_EQ(c.byte, 3);
  EXPECT_EQ(c.number, 3u);
  EXPECT_EQ(c.text, " notes.txt ");
  ASSERT_TRUE(c.window_reply.present());
}

TEST(WindowActs, ASwitchGoesToTheWorkerWithThePlaceAndTheModel) {
  SessionReplay s;
  s.state.short_model_name = [](std::string_view id) { return "short " + std::string(id); };
  const struct {
    wa::Model act;
    std::string line;
  } cases[] = {
      {{" this computer ", " qwen "}, "from the window: switch to short qwen, on this computer"},
      {{"grove home lab", "m1"}, "from the window: switch to short m1, in private group home lab"},
      {{"Dozovo", "m2"}, "from the window: switch to short m2, in the public network"},
      {{"somewhere else", "m3"}, "from the window: switch to short m3, somewhere else"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_test_act(s, c.act), "said: switching to short " + std::string(trim_white_space(c.act.model)) +
                                             " from the next step");
    const ReplayOut out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u) << c.line;
    EXPECT_EQ(out.outbox[0].tag, CommandTag::SwitchModel);
    EXPECT_EQ(out.outbox[0].text, trim_white_space(c.act.place));
    EXPECT_EQ(out.outbox[0].detail, trim_white_space(c.act.model));
    ASSERT_FALSE(out.lines.empty());
    EXPECT_NE(out.lines.back().find(c.line), std::string::npos) << out.lines.back();
  }
}

TEST(WindowActs, PlanningFirstSwitchesToPlanModeAndSendsTheWords) {
  SessionReplay s;
  s.state.mode = 1;
  EXPECT_EQ(window_test_act(s, wa::PlanFirst{"   "}), "why: there's nothing to plan");
  EXPECT_EQ(window_test_act(s, wa::PlanFirst{" tidy the parser "}),
            "said: planning first: tovrin code looks around and proposes; nothing changes");
  const ReplayOut out = s.take();
  ASSERT_EQ(window_test_tags(out), (std::vector<CommandTag>{CommandTag::SetMode, CommandTag::Message}));
  EXPECT_EQ(out.outbox[0].byte, 0);
  EXPECT_EQ(out.outbox[1].text, "tidy the parser");
  EXPECT_EQ(s.state.mode, 0);
  EXPECT_EQ(window_test_act(s, wa::PlanFirst{"again"}), "why: planning first waits for this turn to end");

  SessionReplay waiting;
  waiting.state.mode = 0;
  waiting.state.plan_choice = "1. Read\n2. Change";
  EXPECT_EQ(window_test_act(waiting, wa::PlanFirst{"more"}), "why: a plan is waiting for your answer first");
  waiting.state.plan_choice.reset();
  EXPECT_EQ(window_test_act(waiting, wa::PlanFirst{"more"}),
            "said: planning first: tovrin code looks around and proposes; nothing changes");
  EXPECT_EQ(window_test_tags(waiting.take()), std::vector<CommandTag>{CommandTag::Message});
}

TEST(WindowActs, AnsweringAPlanChecksItsStepsAndCarriesOutTheKeptOnes) {
  const std::string plan = "1. Read the parser\n2. Change the grammar\n3. Run the tests";
  const std::vector<std::string> steps = {"Read the parser", "Change the grammar", "Run the tests"};
  const struct {
    const char* name;
    wa::FollowPlan act;
    bool sandbox;
    std::string reply;
    std::string message;  // words of the message to the model; empty: nothing sent
    std::uint8_t mode;
  } cases[] = {
      {"other steps", {{"Read the parser"}, {"Read the parser"}, watch::FollowHow::ask}, false,
       "why: that plan isn't the one waiting: it was changed, or answered", "", 0},
      {"nothing kept", {steps, {}, watch::FollowHow::ask}, false, "why: keep at least one step, or keep planning", "", 0},
      {"a step not in it", {steps, {"Delete it all"}, watch::FollowHow::go}, true,
       "why: a step you kept isn't in the plan", "", 0},
      {"keep planning", {steps, {}, watch::FollowHow::keep}, false, "said: still planning: say what to change", "", 0},
      {"all, asking", {steps, steps, watch::FollowHow::ask}, false, "said: make the changes, asking first",
       "Carve it, as planned.", 1},
      {"two of three", {steps, {"Read the parser", "Run the tests"}, watch::FollowHow::ask}, false,
       "said: make the changes, asking first, with 1 step left out",
       "follow it as it is now:\n\n1. Read the parser\n2. Run the tests", 1},
      {"go with a sandbox", {steps, steps, watch::FollowHow::go}, true, "said: make the changes and go ahead",
       "Carve it, as planned.", 2},
      {"go without one", {steps, steps, watch::FollowHow::go}, false,
       "said: making the changes, asking first: go ahead needs a sandbox, and there's none here",
       "Carve it, as planned.", 1},
      {"fresh", {steps, {"Run the tests"}, watch::FollowHow::fresh}, false, "said: make the changes in a fresh task",
       "Carve this plan, made while looking around earlier:\n\n1. Run the tests", 1},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.mode = 0;
    s.state.sandbox_available = c.sandbox;
    s.state.plan_choice = plan;
    s.take();
    EXPECT_EQ(window_test_act(s, c.act), c.reply) << c.name;
    const ReplayOut out = s.take();
    if (c.reply.starts_with("why: ")) {
      EXPECT_EQ(s.state.plan_choice, plan) << c.name;
      EXPECT_TRUE(out.outbox.empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(s.state.plan_choice) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(out.outbox.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(s.state.mode, c.mode) << c.name;
    ASSERT_EQ(out.outbox.size(), 1u) << c.name;
    ASSERT_EQ(out.outbox[0].tag, CommandTag::Batch) << c.name;
    const SessionCommand& sent = out.outbox[0].batch.back();
    EXPECT_NE(sent.text.find(c.message), std::string::npos) << c.name << ": " << sent.text;
  }
}

TEST(WindowActs, APlanJustUpOrNoneWaitingIsRefused) {
  SessionReplay none;
  EXPECT_EQ(window_test_act(none, wa::FollowPlan{{}, {}, watch::FollowHow::keep}),
            "why: no plan is waiting: it may have been answered in the terminal");
  SessionReplay s;
  s.state.plan_choice = "1. a\n2. b";
  s.state.plan_guard_until = std::uint64_t(-1);
  EXPECT_EQ(window_test_act(s, wa::FollowPlan{{"a", "b"}, {"a"}, watch::FollowHow::ask}),
            "why: that plan has only just come up: answer it again in a moment");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
