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
    EXPECT_EQ(out.outbox[0].byte, static_cast<std::uint8_t>(AttemptsCommand::AfterGoingBack));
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

TEST(AttemptsOnScreen, TryingAgainShowsItsOwnLiveWords) {
  SessionReplay s;
  worker_events::MessageToSend again{"make it two"};
  again.live = "trying again";
  s.event(again);
  EXPECT_TRUE(session_working(s.state));
  EXPECT_EQ(s.state.live_word, "trying again");
}

TEST(GoingBackKeys, WhileATurnRunsGoingBackWaits) {
  SessionReplay s;
  s.state.turn_state = TurnStage::Running;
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

TEST(TwoAttemptsOnScreen, ThePlanWaitsForItsYesThenRowsComparisonAndChoice) {
  using worker_events::Attempts;
  SessionReplay s;
  Attempts plan;
  plan.kind = Attempts::Kind::TwoPlan;
  plan.text = "add a retry";
  plan.each = 500;
  plan.from = "They run one after the other on your server: tovrin can't see how many it runs at once";
  s.at(1'000'000).event(plan);
  ASSERT_TRUE(s.state.attempts_run_question);
  EXPECT_EQ(s.state.attempts_run_question->total_micro, 1000u);
  s.at(1'000'100).key(attempts_char(U'y'));  // too soon after the plan shows
  EXPECT_TRUE(s.take().outbox.empty());
  EXPECT_TRUE(s.state.attempts_run_question);
  s.at(1'000'400).key(attempts_char(U'y'));
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, static_cast<std::uint8_t>(AttemptsCommand::TryTwoRun));
  EXPECT_FALSE(s.state.attempts_run_question);

  Attempts begun;
  begun.kind = Attempts::Kind::AttemptsBegun;
  // Begun from elsewhere (the watch page) while the question still waits: the question goes.
  s.state.attempts_run_question = TryOffer{};
  s.state.notice = "an old notice";
  s.event(begun);
  EXPECT_TRUE(session_working(s.state));
  EXPECT_FALSE(s.state.attempts_run_question);
  EXPECT_FALSE(s.state.notice);
  EXPECT_EQ(s.state.live_word, "two attempts");
  ASSERT_EQ(s.state.attempt_rows.size(), 2u);
  Attempts step;
  step.kind = Attempts::Kind::TwoProgress;
  step.number = 2;
  step.step = 3;
  step.spent = 1234;
  step.text = "write";
  s.event(step);
  EXPECT_EQ(s.state.attempt_rows[1].step, 3u);
  EXPECT_EQ(s.state.attempt_rows[1].cost, 1234u);
  EXPECT_EQ(s.state.attempt_rows[1].words, "write");
  EXPECT_EQ(s.state.attempt_rows[0].step, 0u);
  // Its end: the outcome words stand in the row, what it last did stays.
  step.text = "stopped";
  step.files_back = true;
  s.event(step);
  EXPECT_EQ(s.state.attempt_rows[1].note.value_or(""), "stopped");
  EXPECT_EQ(s.state.attempt_rows[1].words, "write");
  EXPECT_TRUE(s.state.attempt_rows[1].has_result);

  Attempts compared;
  compared.kind = Attempts::Kind::AttemptsCompared;
  compared.shown.resize(2);
  s.at(2'000'000).event(compared);
  // A key typed just before the choice showed doesn't answer it, nor types.
  s.at(2'000'200).key(attempts_char(U'1'));
  EXPECT_TRUE(s.take().outbox.empty());
  EXPECT_TRUE(s.state.typing_text.empty());
  EXPECT_TRUE(s.state.attempts_waiting);
  s.at(2'000'300);
  EXPECT_TRUE(s.state.attempt_rows.empty());
  ASSERT_TRUE(s.state.attempts_waiting);
  EXPECT_EQ(s.state.attempts_waiting->attempts.size(), 2u);
  // The choice from an empty typing area: v shows them, 1, 2 or n chooses;
  // while the person types, the keys type.
  s.key(attempts_char(U'v'));
  auto shown = s.take();
  ASSERT_EQ(shown.outbox.size(), 1u);
  EXPECT_EQ(shown.outbox[0].tag, CommandTag::OpenAttempts);
  // Esc leaves them waiting and says how to choose.
  s.key(KeyEvent{KeyCode::Esc, 0, 0, 0, KeyKind::Press});
  auto esc = s.take();
  EXPECT_TRUE(esc.outbox.empty());
  EXPECT_EQ(esc.notices,
            std::vector<std::string>{"two attempts wait for your choice: 1, 2 or n, or v to see them side by side"});
  EXPECT_TRUE(s.state.attempts_waiting);
  s.key(attempts_char(U'2'));
  auto chose = s.take();
  ASSERT_EQ(chose.outbox.size(), 1u);
  EXPECT_EQ(chose.outbox[0].byte, static_cast<std::uint8_t>(AttemptsCommand::TryKeep));
  EXPECT_EQ(chose.outbox[0].number, 2u);
  const auto* answered = std::get_if<DimNoteItem>(&s.state.transcript.back());
  ASSERT_NE(answered, nullptr) << "the choice is answered in its own line";
  EXPECT_EQ(answered->text, "keep attempt 2");
  s.key(attempts_char(U'a'));
  s.key(attempts_char(U'1'));
  EXPECT_EQ(s.state.typing_text, "a1");
  EXPECT_TRUE(s.take().outbox.empty());
  Attempts settled;
  settled.kind = Attempts::Kind::AttemptsSettled;
  settled.number = 1;
  s.event(settled);
  EXPECT_FALSE(s.state.attempts_waiting);
  EXPECT_EQ(s.state.typing_text, "a1") << "a kept attempt leaves the typing area alone";
  // Neither kept: the message comes back into an empty typing area, to send again or change.
  for (const char* typed : {"", "half a line"}) {
    SessionReplay n;
    n.state.typing_text = typed;
    Attempts none;
    none.kind = Attempts::Kind::AttemptsSettled;
    none.text = "add a retry";
    none.set_aside = {1, 2};
    n.event(none);
    EXPECT_EQ(n.state.typing_text, *typed ? typed : "add a retry");
  }

  // Not now: nothing is sent, in keys or in typed lines.
  for (bool typed : {false, true}) {
    SessionReplay t;
    t.at(1'000'000).event(plan);
    t.at(1'001'000);
    if (typed) t.line("n");
    else t.key(attempts_char(U'n'));
    EXPECT_TRUE(t.take().outbox.empty());
    EXPECT_FALSE(t.state.attempts_run_question);
    const auto* answered = std::get_if<DimNoteItem>(&t.state.transcript.back());
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->text, "not now");
  }
}

TEST(TwoAttemptsOnScreen, TheFactWords) {
  worker_events::AttemptShown a;
  const struct {
    std::uint64_t seconds;
    std::uint32_t steps;
    const char* want;
  } times[] = {{59, 1, "59 s \u00b7 1 step"}, {120, 2, "2 min \u00b7 2 steps"}, {125, 0, "2 min 5 s \u00b7 0 steps"}};
  for (const auto& t : times) {
    a.seconds = t.seconds;
    a.steps = t.steps;
    EXPECT_EQ(review::attempt_time_words(attempt_summary_of(a, "")).first, t.want);
  }
  const struct {
    std::uint64_t micro;
    const char* want;
  } credits[] = {{1234, "0.001 credits"}, {1500, "0.002 credits"}, {0, "0.000 credits"}, {2'499'500, "2.500 credits"}};
  for (const auto& c : credits) {
    a.credits = c.micro;
    EXPECT_EQ(review::attempt_credits_words(attempt_summary_of(a, ""), true).first, c.want);
  }
  EXPECT_EQ(review::attempt_credits_words(attempt_summary_of(a, ""), false).first, "no credits here");
  a.added = 3;
  a.removed = 1;
  a.files = {"a.txt"};
  EXPECT_EQ(review::attempt_change_words(attempt_summary_of(a, "")).first, "+3 \u22121 in 1 file");
  a.files.push_back("b.txt");
  EXPECT_EQ(review::attempt_change_words(attempt_summary_of(a, "")).first, "+3 \u22121 in 2 files");
  const char* tests[] = {"didn't run", "pass", "fail"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    a.tests = i;
    EXPECT_EQ(review::attempt_tests_word(attempt_summary_of(a, "")).first, tests[i]);
  }
}

// In plain lines the two attempts' choice takes 1, 2 or n alone on a line, as
// the keys on the full screen; the line never goes to the model as a message.
TEST(TwoAttemptsLines, OneTwoOrNAloneOnALineChooses) {
  using worker_events::Attempts;
  const struct {
    const char* line;
    std::optional<std::uint64_t> number;
    const char* answered;
  } cases[] = {{"1", 1, "keep attempt 1"}, {" 2 ", 2, "keep attempt 2"}, {"n", std::nullopt, "neither"}};
  for (const auto& c : cases) {
    SessionReplay s;
    Attempts compared;
    compared.kind = Attempts::Kind::AttemptsCompared;
    compared.shown.resize(2);
    s.at(2'000'000).event(compared);
    s.take();
    s.at(2'100'000).line(c.line);
    const auto out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u) << c.line;
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Attempt) << c.line;
    EXPECT_EQ(out.outbox[0].byte, static_cast<std::uint8_t>(AttemptsCommand::TryKeep)) << c.line;
    EXPECT_EQ(out.outbox[0].number, c.number) << c.line;
    const auto* answered = std::get_if<DimNoteItem>(&s.state.transcript.back());
    ASSERT_NE(answered, nullptr) << c.line;
    EXPECT_EQ(answered->text, c.answered);
  }
}

// A fork or a going back that made a new task: the screen's count of the old
// task goes, and the message to go on from is in the typing area.
TEST(AttemptsOnScreen, ANewTaskFromAForkStartsItsOwnCount) {
  SessionReplay s;
  s.state.task_name = "old task";
  s.state.first_message = "old message";
  s.state.step_list.push_back(StepRecord{});
  s.state.task_changed_files = {"a.rs"};
  s.state.changed_files = {"a.rs"};
  s.state.note_key = "old";
  s.state.spent_micro = 250'000;
  worker_events::Attempts forked;
  forked.kind = worker_events::Attempts::Kind::Forked;
  forked.name = "fix the build";
  forked.text = "now the tests";
  forked.from = "old task";
  attempts_event_apply(s.state, forked);
  EXPECT_EQ(s.state.task_name, std::optional<std::string>("fix the build"));
  EXPECT_EQ(s.state.first_message, std::optional<std::string>("fix the build"));
  EXPECT_TRUE(s.state.step_list.empty());
  EXPECT_TRUE(s.state.task_changed_files.empty());
  EXPECT_TRUE(s.state.changed_files.empty());  // the fork's next turn counts only its own
  EXPECT_FALSE(s.state.note_key.has_value());
  EXPECT_EQ(s.state.spent_micro, 0u);
  EXPECT_EQ(s.state.typing_text, "now the tests");
  EXPECT_EQ(s.state.turn_state, TurnStage::Idle);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
