// Going back on the screen: its two questions, the keys that answer them and
// the list of the person's messages that opens the /rewind choices.
#include "cli/session/attempts_screen.hpp"

#include <gtest/gtest.h>

#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

KeyEvent attempts_char(char32_t ch) {
  KeyEvent k;
  k.ch = ch;
  return k;
}

TEST(GoingBackKeys, TwoQuestionsThenOneCommandAndEarlyKeysDoNothing) {
  const struct {
    char32_t files, keep;
    std::uint8_t base;  // bit 0 the files back, bit 1 a fork
  } cases[] = {{U'y', U'k', 1}, {U'n', U'k', 0}, {U'y', U'f', 3}, {U'n', U'f', 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.base));
    SessionReplay s;
    s.at(1'000'000).line("/rewind 3");
    EXPECT_TRUE(s.take().outbox.empty());
    ASSERT_EQ(s.state.going_back_stage, 2);
    // A key within the first moment after the question is swallowed.
    s.at(1'000'100).key(attempts_char(c.files));
    EXPECT_EQ(s.state.going_back_stage, 2);
    EXPECT_TRUE(s.state.typing_text.empty());
    s.at(1'000'400).key(attempts_char(U'x'));  // no answer: taken, and not typed
    EXPECT_TRUE(s.state.typing_text.empty());
    s.key(attempts_char(c.files));
    EXPECT_EQ(s.state.going_back_stage, c.files == U'y' ? 1 : 0);
    s.key(attempts_char(c.keep));
    auto out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Attempt);
    EXPECT_EQ(out.outbox[0].byte, static_cast<std::uint8_t>(AttemptKind::AfterGoingBack));
    EXPECT_EQ(out.outbox[0].number, 3u);
    EXPECT_EQ(out.outbox[0].base, c.base);
    EXPECT_EQ(s.state.going_back_stage, 255);
    // The questions are over: the next key types again.
    s.key(attempts_char(U'k'));
    EXPECT_EQ(s.state.typing_text, "k");
  }
}

TEST(GoingBackKeys, EscAtEitherQuestionSendsNothing) {
  for (bool after_files : {false, true}) {
    SessionReplay s;
    s.at(1'000'000).line("/rewind 1");
    s.at(1'001'000);
    if (after_files) s.key(attempts_char(U'y'));
    KeyEvent esc;
    esc.code = KeyCode::Esc;
    s.key(esc);
    EXPECT_TRUE(s.take().outbox.empty());
    EXPECT_EQ(s.state.going_back_stage, 255);
  }
}

TEST(GoingBackKeys, WhileATurnRunsGoingBackWaits) {
  SessionReplay s;
  s.state.turn_stage = TurnStage::Running;
  going_back_start(s.state, 2, 1'000'000);
  EXPECT_EQ(s.state.going_back_stage, 255);
  EXPECT_EQ(s.state.notice.value_or(""), "going back after this turn: esc stops it");
}

TEST(RewindChoices, TheListOpensOnAnEmptyTypingAreaWithTheNewestChosen) {
  SessionReplay s;
  s.event(worker_events::RewindChoices{{"make a one", "now make it two"}});
  EXPECT_EQ(s.state.typing_text, "/rewind ");
  EXPECT_EQ(s.state.your_messages.size(), 2u);
  EXPECT_EQ(s.state.menu_selected, 1u);
  // Over words being typed the list is kept and nothing opens.
  SessionReplay typing;
  typing.state.typing_text = "half a thought";
  typing.event(worker_events::RewindChoices{{"one"}});
  EXPECT_EQ(typing.state.typing_text, "half a thought");
  EXPECT_EQ(typing.state.your_messages.size(), 1u);
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

TEST(GoingBackLines, InPlainLinesTheAnswersAreTypedLines) {
  SessionReplay s;
  s.line("/rewind 2").line("maybe");  // not an answer: a message of its own
  EXPECT_EQ(s.state.going_back_stage, 2);
  (void)s.take();
  s.line("n").line("f");
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Attempt);
  EXPECT_EQ(out.outbox[0].number, 2u);
  EXPECT_EQ(out.outbox[0].base, 2);
}

TEST(GoingBackKeys, CtrlKeysAreNotTheQuestionsToTake) {
  SessionReplay s;
  s.at(1'000'000).line("/rewind 1");
  KeyEvent ctrl_d;
  ctrl_d.ch = U'd';
  ctrl_d.mods = kModCtrl;
  EXPECT_FALSE(attempts_key(s.state, ctrl_d, 1'001'000).taken);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
