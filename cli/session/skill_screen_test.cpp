// The skill prompts on the screen: the keys that answer the offer, the draft
// and a fix, the moment before they count, their order, and the lines typed
// for them in plain lines.
#include "cli/session/skill_screen.hpp"

#include <gtest/gtest.h>

#include "cli/session/worker/skills_commands.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
using worker_events::SkillDraft;

KeyEvent sk_char(char32_t ch) {
  KeyEvent k;
  k.ch = ch;
  return k;
}

KeyEvent sk_esc() {
  KeyEvent k;
  k.code = KeyCode::Esc;
  return k;
}

SkillDraft sk_offer() {
  SkillDraft r;
  r.kind = SkillDraft::Kind::Offer;
  r.name = "gen";
  r.lines = {"python3 gen.py"};
  r.charges = true;
  r.cost_micro = 200'000;
  return r;
}

SkillDraft sk_draft() {
  SkillDraft r;
  r.kind = SkillDraft::Kind::Draft;
  r.name = "gen";
  r.path = "/h/drafts/gen.md";
  r.text = "---\nname: gen\n---\nrun it\n";
  return r;
}

agent::events::Skill sk_fix() { return {"rel", "fix", "it failed right after", {}, {"+ check first"}}; }

// The fix waits with its name, its detail and the commands after which the task passed.
TEST(SkillKeys, AFixKeepsTheCommandsAfterWhichTheTaskPassed) {
  SessionReplay s;
  agent::events::Skill fix = sk_fix();
  fix.commands = {"make gen", "make test"};
  s.at(1'000'000).turn(fix);
  ASSERT_TRUE(s.state.skill_fix);
  EXPECT_EQ(s.state.skill_fix->why, "it failed right after");
  EXPECT_EQ(s.state.skill_fix->commands, (std::vector<std::string>{"make gen", "make test"}));
}

TEST(SkillKeys, AnOfferTakesYAfterItsMomentAndDraftingBegins) {
  SessionReplay s;
  s.state.full_screen = true;
  s.at(1'000'000).event(sk_offer());
  ASSERT_TRUE(s.state.skill_offer);
  ASSERT_TRUE(skill_prompt_shown(s.state));
  EXPECT_EQ(skill_prompt_shown(s.state)->kind, SkillPrompt::Kind::Draft);
  EXPECT_EQ(skill_prompt_shown(s.state)->cost_micro, 200'000u);
  s.take();
  s.at(1'000'250).key(sk_char(U'y'));  // too soon: swallowed
  EXPECT_TRUE(s.state.skill_offer);
  EXPECT_TRUE(s.take().outbox.empty());
  EXPECT_TRUE(s.state.typing_text.empty());
  s.at(1'000'300).key(sk_char(U'x'));  // not an answer: taken, not typed
  EXPECT_TRUE(s.state.typing_text.empty());
  s.key(sk_char(U'y'));
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Skills);
  EXPECT_EQ(out.outbox[0].byte, kSkillsDraftForm);
  EXPECT_FALSE(s.state.skill_offer);
  EXPECT_EQ(s.state.turn_state, TurnStage::Running);
  EXPECT_EQ(s.state.live_word, "drafting a skill");
  // The draft arrives: the work is over and the draft's keys wait.
  s.at(1'005'000).event(sk_draft());
  EXPECT_EQ(s.state.turn_state, TurnStage::Idle);
  EXPECT_FALSE(session_working(s.state));  // no job-over event follows the draft
  ASSERT_TRUE(s.state.skill_draft);
  EXPECT_EQ(s.state.skill_draft->path, "/h/drafts/gen.md");
}

TEST(SkillKeys, NotNowAndEscLeaveNothingToSend) {
  for (const KeyEvent& key : {sk_char(U'n'), sk_esc()}) {
    SessionReplay s;
    s.state.full_screen = true;
    s.at(1'000'000).event(sk_offer());
    s.take();
    s.at(1'001'000).key(key);
    const auto out = s.take();
    EXPECT_TRUE(out.outbox.empty());
    EXPECT_FALSE(s.state.skill_offer);
    EXPECT_EQ(s.state.turn_state, TurnStage::Idle);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back(), "       not now");
    s.key(sk_char(U'k'));  // the prompt is over: the next key types again
    EXPECT_EQ(s.state.typing_text, "k");
  }
}

TEST(SkillKeys, TheDraftsCostGoesWithNoLaterEntry) {
  SessionReplay s;
  s.state.pending_usage = StepUsageShown{std::nullopt, 3, 0, 7, 7, false};
  s.at(1'000'000).event(sk_draft());
  s.take();
  EXPECT_FALSE(s.state.pending_usage);
  ASSERT_TRUE(s.state.skill_draft);
}

TEST(SkillKeys, TheDraftsKeys) {
  const struct {
    KeyEvent key;
    std::optional<std::uint8_t> form;
    bool stays;
  } cases[] = {{sk_char(U'k'), kSkillsKeepForm, false},
               {sk_char(U'd'), kSkillsDropForm, false},
               {sk_esc(), kSkillsDropForm, false},
               {sk_char(U'z'), std::nullopt, true}};
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.full_screen = true;
    s.at(1'000'000).event(sk_draft());
    s.take();
    s.at(1'001'000).key(c.key);
    const auto out = s.take();
    EXPECT_EQ(s.state.skill_draft.has_value(), c.stays);
    if (!c.form) {
      EXPECT_TRUE(out.outbox.empty());
      continue;
    }
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Skills);
    EXPECT_EQ(out.outbox[0].byte, *c.form);
  }
}

TEST(SkillKeys, EOpensTheDraftAndLeavesItWaitingThenKKeepsIt) {
  SessionReplay s;
  s.state.full_screen = true;
  s.at(1'000'000).event(sk_draft());
  s.take();
  s.at(1'001'000).key(sk_char(U'e'));
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::EditSkillDraft);
  EXPECT_EQ(out.outbox[0].text, "/h/drafts/gen.md");
  ASSERT_TRUE(s.state.skill_draft);
  // The worker reads the changed file again and sends the card anew.
  s.event(sk_draft());
  s.take();
  s.at(1'002'000).key(sk_char(U'k'));
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, kSkillsKeepForm);
}

TEST(SkillKeys, AFixTakesYesOrNoAndADraftIsAnsweredFirst) {
  SessionReplay s;
  s.state.full_screen = true;
  s.at(1'000'000).turn(sk_fix());
  s.event(sk_draft());
  ASSERT_TRUE(s.state.skill_fix);
  EXPECT_EQ(s.state.skill_fix->name, "rel");
  EXPECT_EQ(s.state.skill_fix->why, "it failed right after");
  s.take();
  s.at(1'001'000).key(sk_char(U'k'));  // the draft's key, not the fix's
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, kSkillsKeepForm);
  ASSERT_TRUE(s.state.skill_fix);
  ASSERT_TRUE(skill_prompt_shown(s.state));
  EXPECT_EQ(skill_prompt_shown(s.state)->kind, SkillPrompt::Kind::Change);
  s.key(sk_char(U'n'));
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, kSkillsFixForm);
  EXPECT_EQ(out.outbox[0].text, "no");
  EXPECT_FALSE(s.state.skill_fix);
  s.at(1'002'000).turn(sk_fix());
  s.at(1'003'000).key(sk_char(U'y'));
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].text, "yes");
}

TEST(SkillKeys, CtrlKeysKeepTheirMeaningWhileAPromptWaits) {
  SessionReplay s;
  s.state.full_screen = true;
  s.at(1'000'000).event(sk_offer());
  KeyEvent ctrl_d = sk_char(U'd');
  ctrl_d.mods = kModCtrl;
  s.at(1'001'000).key(ctrl_d);
  const auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Quit);
}

TEST(SkillKeys, PlainLinesAnswerWithTypedLettersAndSayWhichOnes) {
  SessionReplay s;
  s.at(1'000'000).event(sk_offer());
  auto out = s.take();
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines.back(), "       y draft it   n not now");
  s.line("y");  // at once: a typed line is deliberate
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, kSkillsDraftForm);
  s.event(sk_draft());
  out = s.take();
  EXPECT_EQ(out.lines.back(), "       k keep it   e change it   d drop it");
  // No editor in plain lines: the draft's file is named instead.
  s.line("e");
  out = s.take();
  EXPECT_TRUE(out.outbox.empty());
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0], "the draft is in /h/drafts/gen.md: change it there, then k keeps it as it says then");
  // A longer line, or a letter that answers nothing here, is a message.
  for (const char* message : {"drop it please", "y"}) {
    s.line(message);
    EXPECT_TRUE(s.state.skill_draft) << message;
    EXPECT_FALSE(s.take().outbox.empty()) << message;
  }
  s.line("d");
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, kSkillsDropForm);
}

TEST(SkillKeys, TypedKeepAndDropGoToTheWorkerAndCloseThePrompt) {
  for (const char* word : {"keep", "drop"}) {
    SessionReplay s;
    s.state.full_screen = true;
    s.at(1'000'000).event(sk_draft());
    s.take();
    s.line(std::string("/skills ") + word);
    const auto out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].byte, std::string(word) == "keep" ? kSkillsKeepForm : kSkillsDropForm);
    EXPECT_FALSE(s.state.skill_draft);
  }
  // With nothing waiting on the screen the worker still answers: a generated
  // file's draft waits there only.
  SessionReplay s;
  s.line("/skills keep");
  EXPECT_EQ(s.take().outbox.size(), 1u);
}

// The turn's statuses of a skill: a use no run came after adds nothing, the
// others a card each, and a failed check waits for its answer.
TEST(SkillStatus, EachStatusAddsItsCardButAUseWithoutARun) {
  const struct {
    agent::events::Skill event;
    bool card;
    bool asks;
  } cases[] = {
      {{"release", "used", "no run came after it", {}, {}}, false, false},
      {{"release", "for", "`make test` passed after it", {}, {}}, true, false},
      {{"release", "against", "the tests failed right after", {}, {}}, true, false},
      {{"release", "set_aside", "unused for 30 days", {}, {}}, true, false},
      {sk_fix(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.state);
    SessionReplay s;
    const std::size_t before = s.state.transcript.size();
    s.turn(c.event);
    EXPECT_EQ(s.state.transcript.size() > before, c.card);
    EXPECT_EQ(s.state.skill_fix.has_value(), c.asks);
  }
}

// A card is painted at the transcript's width, not at the screen width the
// session had when the card came (line mode paints at 100 in an 80-column state).
TEST(SkillStatus, ACardIsPaintedAtTheTranscriptsWidth) {
  SessionReplay s;
  s.state.screen_columns = 120;
  std::string why = "the tests failed right after it";
  for (int i = 0; i < 4; ++i) why += ", and again after the next change to the release notes";
  s.turn(agent::events::Skill{"release", "against", why, {}, {}});
  ASSERT_FALSE(s.state.transcript.empty());
  const TranscriptItem& card = s.state.transcript.back();
  ASSERT_TRUE(std::holds_alternative<CheckSkillLinesItem>(card));
  const std::vector<WrappedLine> wide = transcript_paint(card, 120), narrow = transcript_paint(card, 40);
  EXPECT_GT(narrow.size(), wide.size());
  for (const WrappedLine& line : narrow) EXPECT_LE(line_display_width(line.left) + line_display_width(line.right), 40u);
}

TEST(SkillKeys, TheSkillsWordsWaitForTheTurnButTheListDoesNot) {
  SessionReplay s;
  s.state.turn_state = TurnStage::Running;
  s.line("/skills check");
  auto out = s.take();
  EXPECT_TRUE(out.outbox.empty());
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0], "/skills after this turn: esc stops it");
  s.line("/skills");
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::ListSkills);
  EXPECT_EQ(out.outbox[0].byte, kSkillsListForm);
  s.state.turn_state = TurnStage::Idle;
  s.line("/skills draft");
  out = s.take();
  EXPECT_TRUE(out.outbox.empty());
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0], "/skills lists them; /skills check, /skills new [NAME], /skills restore NAME");
}

// An offer or a draft waits for the person: the work before it is over, so a
// line typed then is a message, not one queued behind a job.
TEST(SkillReports, AnOfferOrADraftEndsTheWorkBeforeIt) {
  const struct {
    const char* what;
    TurnStage before;
    bool drafting;
    SkillDraft report;
  } cases[] = {
      {"an offer after a turn that ended", TurnStage::Done, false, sk_offer()},
      {"the draft the drafting made", TurnStage::Idle, true, sk_draft()},
      {"the drafting's end", TurnStage::Idle, true, SkillDraft{SkillDraft::Kind::Ended}},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.turn_state = c.before;
    if (c.drafting) s.event(SkillDraft{SkillDraft::Kind::Drafting});
    s.at(2'000'000).event(c.report);
    EXPECT_EQ(s.state.turn_state, TurnStage::Idle) << c.what;
    EXPECT_FALSE(session_working(s.state)) << c.what;
    EXPECT_FALSE(s.state.live_since) << c.what;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
