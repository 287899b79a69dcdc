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
std::string window_test_act(SessionReplay& s, watch::WindowAct act) {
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
    watch::WindowAct act;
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

}  // namespace
}  // namespace tovrin::tui::rozadu
