// The answer keys of cards, the trust question and the plan choice, replayed:
// a card arrives from the worker, keys are pressed at times of a fake clock,
// and the answer that leaves (or the text typed) is read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/session/cards.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/plans.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
namespace card = agent::runner::card;
using Kind = CardAnswer::Kind;

KeyEvent cards_test_char(char32_t c) { return KeyEvent{KeyCode::Char, c, 0, 0}; }
KeyEvent cards_test_key(KeyCode code, std::uint8_t mods = 0) { return KeyEvent{code, 0, 0, mods}; }

CallCard cards_test_command(std::optional<std::string> always = std::nullopt) {
  return card::Command{"touch ran.txt", "", std::move(always)};
}

// The answers in the outbox, a batch opened.
std::vector<SessionCommand> cards_test_answers(const std::vector<SessionCommand>& outbox) {
  std::vector<SessionCommand> out;
  for (const SessionCommand& c : outbox) {
    if (c.tag == CommandTag::Batch) out.insert(out.end(), c.batch.begin(), c.batch.end());
    else out.push_back(c);
  }
  return out;
}

// A replay with a card shown since 1,000,000 ms, a turn running.
SessionReplay cards_test_with(CallCard c) {
  SessionReplay s;
  s.line("go");
  s.take();
  s.event(worker_events::Card{std::move(c)});
  s.take();
  return s;
}

TEST(CardKeys, EachLetterGivesItsCardsAnswerOnceReady) {
  const struct {
    const char* name;
    CallCard shown;
    char32_t letter;
    std::optional<Kind> answer;  // none: the letter does nothing
  } cases[] = {
      {"command y", cards_test_command(), U'y', Kind::Yes},
      {"command a with always", cards_test_command("cargo test *"), U'a', Kind::Always},
      {"command a without", cards_test_command(), U'a', std::nullopt},
      {"command s", cards_test_command(), U's', Kind::Stop},
      {"change e", card::Change{"edit", "a.txt", false, "", {}, {}, std::nullopt}, U'e', Kind::EveryEdit},
      {"change e when it loses a file", card::Change{"edit", "a.txt", false, "", {}, {"b.txt"}, std::nullopt}, U'e',
       std::nullopt},
      {"budget n stops", card::Budget{}, U'n', Kind::Stop},
      {"budget r raises", card::Budget{}, U'r', Kind::Raise},
      {"verify n at once", card::Verify{}, U'n', Kind::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s = cards_test_with(c.shown);
    s.at(1'000'500).key(cards_test_char(c.letter));
    const std::vector<SessionCommand> answers = cards_test_answers(s.take().outbox);
    if (!c.answer) {
      EXPECT_TRUE(answers.empty());
      EXPECT_TRUE(s.state.card_shown);
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag, CommandTag::Answer);
    EXPECT_EQ(answers[0].answer.kind, *c.answer);
    if (*c.answer == Kind::Raise) {
      EXPECT_GE(answers[0].answer.raise, 1'000'000u);
    }
    EXPECT_FALSE(s.state.card_shown);
  }
}

// d on a card that offers it shows what decides the answer: the whole
// change, or each changed file an outside run or a commit would run, with its
// changed lines; the card keeps waiting.
TEST(CardKeys, DShowsTheChangesTheCardOffers) {
  agent::RunFileChange hook;
  hook.path = ".git/hooks/pre-commit";
  hook.status = "changed";
  hook.lines = {{std::uint64_t(2), "make lint", '+'}};
  agent::RunFileChange manifest;
  manifest.path = "package.json";
  manifest.status = "changed";
  manifest.lines = {{std::uint64_t(7), "\"postinstall\": \"node x.js\"", '+'}};
  card::Outside outside;
  outside.command = "npm install";
  outside.changed = {manifest, hook};
  card::Commit commit;
  commit.subject = "Fix the parser";
  commit.changed = {hook};
  const struct {
    const char* name;
    CallCard shown;
    std::vector<std::string> paths;
  } cases[] = {
      {"outside", outside, {"package.json", ".git/hooks/pre-commit"}},
      {"commit", commit, {".git/hooks/pre-commit"}},
      {"command", cards_test_command(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s = cards_test_with(c.shown);
    const std::size_t before = s.state.transcript.size();
    s.at(1'000'500).key(cards_test_char(U'd'));
    EXPECT_TRUE(cards_test_answers(s.take().outbox).empty());
    EXPECT_TRUE(s.state.card_shown);
    std::vector<std::string> shown;
    for (std::size_t i = before; i < s.state.transcript.size(); ++i)
      if (const auto* diff = std::get_if<EditDiffItem>(&s.state.transcript[i])) shown.push_back(diff->path);
    EXPECT_EQ(shown, c.paths);
  }
}

TEST(CardKeys, LettersBeforeTheGuardOrInABurstAreTyped) {
  SessionReplay s = cards_test_with(cards_test_command());
  // Before the guard: typed, and the first one held.
  s.at(1'000'100).key(cards_test_char(U'y'));
  EXPECT_EQ(s.state.typing_text, "y");
  EXPECT_EQ(s.state.card_held_letter, 'y');
  EXPECT_TRUE(s.take().outbox.empty());
  // After the guard, but 100 ms after another letter: still typing.
  s.at(1'000'600).key(cards_test_char(U'x'));
  s.at(1'000'700).key(cards_test_char(U'y'));
  EXPECT_EQ(s.state.typing_text, "yxy");
  EXPECT_TRUE(s.take().outbox.empty());
  // A moment later, y alone answers.
  s.at(1'002'000).key(cards_test_char(U'y'));
  const auto answers = cards_test_answers(s.take().outbox);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer.kind, Kind::Yes);
}

// A letter typed with Alt (or Cmd) is still a plain character: typed and held
// before the guard, an answer after it, text in the words of a no.
TEST(CardKeys, ALetterWithAltIsAPlainCharacter) {
  for (const std::uint8_t mods : {kModAlt, kModSuper}) {
    SCOPED_TRACE(mods);
    SessionReplay s = cards_test_with(cards_test_command());
    s.at(1'000'100).key(KeyEvent{KeyCode::Char, U'n', 0, mods});
    EXPECT_EQ(s.state.typing_text, "n");
    EXPECT_EQ(s.state.card_held_letter, 'n');
    s.state.typing_text.clear();
    s.state.typing_cursor.reset();
    s.at(1'002'000).key(KeyEvent{KeyCode::Char, U'n', 0, mods});
    ASSERT_TRUE(s.state.card_words_mode);
    s.at(1'002'100).key(KeyEvent{KeyCode::Char, U'x', 0, mods});
    EXPECT_EQ(s.state.typing_text, "x");
    s.at(1'002'600).key(cards_test_key(KeyCode::Enter));
    const auto answers = cards_test_answers(s.take().outbox);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answer.kind, Kind::No);
    EXPECT_EQ(answers[0].answer.words, "x");
  }
}

// A question card that arrives while the person types takes its words at
// once, yet the keys of the first second after the last edit answer nothing:
// an Enter sends no words and Ctrl+C stops nothing; characters are typed.
TEST(CardKeys, KeysJustAfterTypingAnswerNoQuestion) {
  SessionReplay s;
  s.line("go");
  s.take();
  s.at(999'800).key(cards_test_char(U'h'));
  s.at(1'000'000).event(worker_events::Card{card::Model{"Which one?", {"the red one", "the blue one"}}});
  s.take();
  ASSERT_TRUE(s.state.card_words_mode);
  s.at(1'000'100).key(cards_test_char(U'2'));
  for (const KeyEvent& k : {cards_test_key(KeyCode::Enter), KeyEvent{KeyCode::Char, U'c', 0, kModCtrl},
                            cards_test_key(KeyCode::Esc), cards_test_key(KeyCode::Backspace)}) {
    s.at(1'000'300).key(k);
    EXPECT_TRUE(cards_test_answers(s.take().outbox).empty());
    EXPECT_TRUE(s.state.card_shown);
  }
  s.at(1'001'000).key(cards_test_key(KeyCode::Enter));
  const auto answers = cards_test_answers(s.take().outbox);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer.kind, Kind::Words);
  EXPECT_EQ(answers[0].answer.words, "the blue one");
}

TEST(CardKeys, NoTakesWordsAndKeepsTheDraftAside) {
  SessionReplay s = cards_test_with(cards_test_command());
  s.state.typing_text = "half a message";
  s.at(1'000'500).key(cards_test_char(U'n'));
  EXPECT_TRUE(s.state.card_words_mode);
  EXPECT_EQ(s.state.typing_text, "");
  std::uint64_t at = 1'000'600;
  for (char32_t c : std::u32string(U"not now")) s.at(at += 50).key(cards_test_char(c));
  s.at(at + 400).key(cards_test_key(KeyCode::Enter));
  const tovrin::testing::ReplayOut out = s.take();
  const auto answers = cards_test_answers(out.outbox);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer.kind, Kind::No);
  EXPECT_EQ(answers[0].answer.words, "not now");
  EXPECT_EQ(s.state.typing_text, "half a message");
  bool line = false;
  for (const std::string& l : out.lines) line = line || l.find("you said no: not now") != std::string::npos;
  EXPECT_TRUE(line);
}

// Shift+Tab goes round the modes while a card waits for its letter, but not
// while the typing area takes the card's words: the words stay, the mode too.
TEST(CardKeys, TheModeKeyChangesTheModeOnlyWhileNoWordsAreTaken) {
  const struct {
    const char* name;
    CallCard shown;
    bool words_first;  // n first, so a no takes its words
    bool changes;
  } cases[] = {
      {"command card", cards_test_command(), false, true},
      {"the words of a no", cards_test_command(), true, false},
      {"a question", card::Model{"Which one?", {"the red one"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s = cards_test_with(c.shown);
    s.state.mode = 1;
    if (c.words_first) s.at(1'000'500).key(cards_test_char(U'n'));
    s.at(1'000'700).key(cards_test_char(U'x'));
    const std::string typed = s.state.typing_text;
    s.at(1'001'000).key(cards_test_key(KeyCode::BackTab));
    const auto sent = cards_test_answers(s.take().outbox);
    EXPECT_TRUE(s.state.card_shown);
    EXPECT_EQ(s.state.typing_text, typed);
    EXPECT_EQ(s.state.mode, c.changes ? 0 : 1);
    const bool set_mode =
        std::any_of(sent.begin(), sent.end(), [](const SessionCommand& m) { return m.tag == CommandTag::SetMode; });
    EXPECT_EQ(set_mode, c.changes);
  }
}

TEST(CardKeys, AQuestionCardTakesAChoiceByItsNumber) {
  SessionReplay s = cards_test_with(card::Model{"Which one?", {"the red one", "the blue one"}});
  for (char32_t c : std::u32string(U"2")) s.at(1'000'100).key(cards_test_char(c));
  s.at(1'000'200).key(cards_test_key(KeyCode::Enter));
  const auto answers = cards_test_answers(s.take().outbox);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer.kind, Kind::Words);
  EXPECT_EQ(answers[0].answer.words, "the blue one");
}

// While a card's comment is typed, the typing area's own text waits aside:
// a paste into the comment keeps what that text holds, and the folded paste
// is whole again once the comment is left.
TEST(CardKeys, APasteIntoTheCommentKeepsTheTypingAreasOwnPaste) {
  const std::string mine(1500, 'a');
  SessionReplay s;
  s.line("go");
  paste_event_apply(s.state, mine, 1'000'000);
  s.event(worker_events::Card{cards_test_command()});
  s.take();
  s.at(1'000'500).key(cards_test_key(KeyCode::Tab));
  ASSERT_TRUE(s.state.card_comment && s.state.card_comment->focus);
  paste_event_apply(s.state, std::string(2000, 'b'), 1'000'600);
  s.at(1'000'700).key(cards_test_key(KeyCode::Esc));
  EXPECT_FALSE(s.state.card_comment);
  EXPECT_EQ(typing_text_expand(s.state, s.state.typing_text).first, mine);
}

// A newer card takes the place of the one shown: the earlier card's comment
// field goes with it, and the typing area has its own text back.
TEST(CardKeys, ANewerCardDropsTheCommentOfTheCardBefore) {
  SessionReplay s;
  s.line("go");
  typing_area_set(s.state, "half a message");
  s.event(worker_events::Card{cards_test_command()});
  s.take();
  s.at(1'000'500).key(cards_test_key(KeyCode::Tab));
  ASSERT_TRUE(s.state.card_comment && s.state.card_comment->focus);
  for (char32_t c : std::u32string(U"why")) s.at(1'000'600).key(cards_test_char(c));
  s.event(worker_events::Card{cards_test_command()});
  EXPECT_FALSE(s.state.card_comment);
  EXPECT_EQ(s.state.typing_text, "half a message");
  ASSERT_TRUE(s.state.card_shown);
}

TEST(CardKeys, ACommentGoesWithTheAnswer) {
  const struct {
    char32_t letter;
    std::vector<CommandTag> sent;
    std::string words, line, notice;
  } cases[] = {
      {U'y', {CommandTag::AnswerWords, CommandTag::Answer}, "", "you said yes, and added: use the cache", ""},
      {U'n', {CommandTag::Answer}, "use the cache", "you said no: use the cache", ""},
      {U's', {CommandTag::Answer}, "", "you stopped the task", "the task stopped, so your comment wasn't sent"},
  };
  for (const auto& c : cases) {
    SessionReplay s = cards_test_with(cards_test_command());
    s.state.typing_text = "draft";
    s.at(1'000'500).key(cards_test_key(KeyCode::Tab));
    EXPECT_EQ(s.state.typing_text, "");
    std::uint64_t at = 1'000'600;
    for (char32_t ch : std::u32string(U"use the cache")) s.at(at += 50).key(cards_test_char(ch));
    s.at(at + 400).key(cards_test_key(KeyCode::Enter));
    EXPECT_EQ(s.state.typing_text, "draft");
    s.take();
    s.at(at + 2000).key(cards_test_char(c.letter));
    const tovrin::testing::ReplayOut out = s.take();
    const auto answers = cards_test_answers(out.outbox);
    std::vector<CommandTag> tags;
    for (const auto& a : answers) tags.push_back(a.tag);
    EXPECT_EQ(tags, c.sent);
    if (c.sent.size() == 2) {
      EXPECT_EQ(answers[0].text, "(With their answer, the person added: use the cache)");
    }
    EXPECT_EQ(answers.back().answer.words, c.words);
    bool line = false;
    for (const std::string& l : out.lines) line = line || l.find(c.line) != std::string::npos;
    EXPECT_TRUE(line) << c.line;
    if (!c.notice.empty()) {
      EXPECT_EQ(out.notices, std::vector<std::string>{c.notice});
    }
  }
}

// A card dropped when its turn closes takes its comment with it: the next
// card's answer goes alone, and a comment being written gives the typing
// area its own text back. The worker sends the turn's end (stopped from the
// watch page, say) before it closes the turn, and that drops the card first.
TEST(CardKeys, ACommentEndsWithItsCardWhenTheTurnCloses) {
  for (const bool ended_first : {false, true})
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "being written");
    SCOPED_TRACE(ended_first ? "the turn's end first" : "closed alone");
    SessionReplay s = cards_test_with(cards_test_command());
    s.state.typing_text = "draft";
    s.at(1'000'500).key(cards_test_key(KeyCode::Tab));
    std::uint64_t at = 1'000'600;
    for (char32_t ch : std::u32string(U"use the cache")) s.at(at += 50).key(cards_test_char(ch));
    if (written) s.at(at += 400).key(cards_test_key(KeyCode::Enter));
    if (ended_first) s.at(at += 100).turn(agent::events::TaskDone{"stopped", ""});
    s.event(worker_events::TurnClosed{});
    EXPECT_FALSE(s.state.card_comment);
    EXPECT_EQ(s.state.typing_text, "draft");
    s.take();
    s.at(at += 1000).event(worker_events::Card{cards_test_command()});
    s.at(at += 2000).key(cards_test_char(U'y'));
    const tovrin::testing::ReplayOut out = s.take();
    const auto answers = cards_test_answers(out.outbox);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag, CommandTag::Answer);
    for (const std::string& l : out.lines) EXPECT_EQ(l.find("added"), std::string::npos) << l;
  }
}

// The keys of a comment are the comment's, not a burst of typing: a letter
// pressed right after the comment is left still answers the card.
TEST(CardKeys, ALetterRightAfterACommentAnswers) {
  SessionReplay s = cards_test_with(cards_test_command());
  s.at(1'000'500).key(cards_test_key(KeyCode::Tab));
  std::uint64_t at = 1'000'600;
  for (char32_t ch : std::u32string(U"ok")) s.at(at += 50).key(cards_test_char(ch));
  s.at(at + 100).key(cards_test_key(KeyCode::Enter));
  s.take();
  s.at(at + 200).key(cards_test_char(U'y'));
  const auto answers = cards_test_answers(s.take().outbox);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().answer.kind, Kind::Yes);
  EXPECT_FALSE(s.state.card_shown);
}

// In the comment field the editing keys work alone; with Ctrl only Ctrl+U and
// Ctrl+W do anything.
TEST(CardKeys, TheCommentFieldTakesNoOtherKeyWithCtrl) {
  SessionReplay s = cards_test_with(cards_test_command());
  s.at(1'000'500).key(cards_test_key(KeyCode::Tab));
  ASSERT_TRUE(s.state.card_comment && s.state.card_comment->focus);
  std::uint64_t at = 1'000'600;
  for (char32_t ch : std::u32string(U"use it")) s.at(at += 50).key(cards_test_char(ch));
  for (KeyCode code : {KeyCode::Backspace, KeyCode::Left, KeyCode::Home, KeyCode::Delete})
    s.at(at += 50).key(cards_test_key(code, kModCtrl));
  s.at(at += 50).key(cards_test_char(U'!'));
  EXPECT_EQ(s.state.typing_text, "use it!");
  s.at(at += 50).key(cards_test_key(KeyCode::Left));
  s.at(at += 50).key(cards_test_key(KeyCode::Backspace));
  EXPECT_EQ(s.state.typing_text, "use i!");
  s.at(at += 50).key(KeyEvent{KeyCode::Char, U'w', 0, kModCtrl});
  EXPECT_EQ(s.state.typing_text, "use !");
  EXPECT_TRUE(s.state.card_shown);
}

TEST(PlanChoice, KeysCarryThePlanOutAskOrKeepPlanning) {
  const struct {
    char32_t letter;
    bool sandbox;
    std::optional<std::uint8_t> mode;  // none: nothing sent
    std::string notice;
  } cases[] = {
      {U'y', true, 1, ""},
      {U'g', true, 2, ""},
      {U'g', false, 1, "go ahead needs a sandbox for commands, and there's none here: every command asks first"},
      {U'n', true, std::nullopt, "still planning"},
      {U'e', true, std::nullopt, "say what to change, then Enter; it's still plan mode"},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.sandbox_available = c.sandbox;
    s.state.plan_choice = "1. Read a.txt\n2. Change it";
    s.key(cards_test_char(c.letter));
    const tovrin::testing::ReplayOut out = s.take();
    EXPECT_FALSE(s.state.plan_choice);
    if (!c.notice.empty()) {
      ASSERT_FALSE(out.notices.empty());
      EXPECT_EQ(out.notices.back(), c.notice);
    }
    const auto sent = cards_test_answers(out.outbox);
    if (!c.mode) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].tag, CommandTag::SetMode);
    EXPECT_EQ(sent[0].byte, *c.mode);
    EXPECT_EQ(sent[1].tag, CommandTag::SetPlan);
    EXPECT_EQ(sent[2].tag, CommandTag::Message);
    EXPECT_EQ(sent[2].text, "Carve it, as planned.\n\nAs you finish each step, mark it done with the `plan` tool.");
    ASSERT_EQ(s.state.plan_steps.size(), 2u);
    EXPECT_EQ(s.state.plan_steps[0].state, "now");
  }
}

// The plan followed replaces the plan in force whatever it holds, and the model
// is told to mark steps only when the plan brings some.
TEST(PlanChoice, TheFollowedPlanReplacesTheOneInForceAndTheNoteGoesWithSteps) {
  const struct {
    std::string plan;
    std::size_t steps;
    bool note;
  } cases[] = {
      {"Fix the parser.\n- Read a.txt", 1, true},  // one list line: no plan to look at, but one step
      {"- **\n- __", 0, false},                     // list lines that clean to nothing: no steps
      {"Nothing listed here.", 0, false},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.plan_steps = {{"an older step", "now"}, {"another", "next"}};
    s.state.plan_choice = c.plan;
    s.key(cards_test_char(U'y'));
    const auto sent = cards_test_answers(s.take().outbox);
    ASSERT_EQ(sent.size(), 3u) << c.plan;
    EXPECT_EQ(sent[1].tag, CommandTag::SetPlan) << c.plan;
    EXPECT_EQ(sent[1].text, c.plan);
    EXPECT_EQ(s.state.plan_steps.size(), c.steps) << c.plan;
    EXPECT_EQ(sent[2].text.ends_with("mark it done with the `plan` tool."), c.note) << c.plan;
  }
}

// A plan file that can't be read back once the editor closed says why, and
// the plan then followed is the one tovrin code proposed.
TEST(PlanChoice, APlanFileThatCantBeReadAfterEditingSaysWhyAndThePlanStaysAsProposed) {
  tovrin::testing::TempDir dir;
  const struct {
    std::string name;
    bool folder;  // a folder where the file was: no regular file to read
  } cases[] = {{"gone.md", false}, {"a-folder.md", true}};
  for (const auto& c : cases) {
    const std::filesystem::path path = dir.path() / c.name;
    if (c.folder) std::filesystem::create_directory(path);
    SessionReplay s;
    s.state.plan_choice = "1. Read a.txt\n2. Change it";
    s.state.plan_file = path.string();
    plan_after_edit(s.state, 1'000'000);
    ASSERT_TRUE(s.state.notice) << c.name;
    EXPECT_TRUE(s.state.notice->starts_with(
        "the plan's file couldn't be read, so the plan is as tovrin code wrote it: reading " + path.string() + ": "))
        << *s.state.notice;
    EXPECT_TRUE(s.state.notice_trouble);
    s.take();
    s.at(1'000'400).key(cards_test_char(U'y'));
    const auto sent = cards_test_answers(s.take().outbox);
    ASSERT_EQ(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent[1].tag, CommandTag::SetPlan);
    EXPECT_EQ(sent[1].text, "1. Read a.txt\n2. Change it");
  }
}

// A key that takes the plan choice away brings its comment back into the
// typing area and is then handled from the start, as any key there: with a
// "/" comment back, Down moves in the command menu the text opens.
TEST(PlanChoice, AnotherKeyBringsTheCommentBackAndIsHandledFromTheStart) {
  SessionReplay s;
  s.state.plan_choice = "1. Read a.txt\n2. Change it";
  s.key(cards_test_key(KeyCode::Tab));
  ASSERT_TRUE(s.state.card_comment && s.state.card_comment->focus);
  for (char32_t c : std::u32string(U"/he")) s.key(cards_test_char(c));
  s.key(cards_test_key(KeyCode::Enter));
  ASSERT_TRUE(s.state.card_comment && !s.state.card_comment->focus);
  const std::uint64_t keys = s.state.key_count;
  s.key(cards_test_key(KeyCode::Down));
  EXPECT_FALSE(s.state.plan_choice);
  EXPECT_EQ(s.state.typing_text, "/he");
  const std::optional<CompletionMenu> menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu && menu->items.size() > 1);
  EXPECT_EQ(menu->selected, 1u) << "the menu took the key";
  EXPECT_EQ(s.state.key_count, keys + 1) << "still one press";
}

TEST(PlanChoice, AFreshStartCarriesThePlanIntoANewTask) {
  SessionReplay s;
  s.state.plan_choice = "- look\n- fix";
  s.state.task_name = "fix login";
  s.key(cards_test_char(U'f'));
  const auto sent = cards_test_answers(s.take().outbox);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].tag, CommandTag::NewTask);
  EXPECT_EQ(sent[1].tag, CommandTag::Rename);
  EXPECT_EQ(sent[4].text,
            "Carve this plan, made while looking around earlier:\n\n- look\n- fix\n\nAs you finish each step, mark it "
            "done with the `plan` tool.");
}

TEST(PlanChoice, InLineModeALetterAloneAnswersAndOtherWordsKeepPlanning) {
  SessionReplay yes;
  yes.state.plan_choice = "1. Read a.txt\n2. Change it";
  yes.line("y");
  const auto carried = cards_test_answers(yes.take().outbox);
  ASSERT_EQ(carried.size(), 3u);
  EXPECT_EQ(carried[2].tag, CommandTag::Message);

  SessionReplay other;
  other.state.plan_choice = "1. Read a.txt\n2. Change it";
  other.line("make step 2 smaller");
  EXPECT_FALSE(other.state.plan_choice);
  const auto sent = cards_test_answers(other.take().outbox);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag, CommandTag::Message);
  EXPECT_EQ(sent[0].text, "make step 2 smaller");
}

TEST(PlanRows, TheLiveViewFitsTheStepsToTheScreen) {
  SessionReplay s;
  s.line("go");
  for (int i = 0; i < 9; ++i) s.state.plan_steps.push_back({"step " + std::to_string(i + 1), i < 3 ? "done" : "next"});
  s.state.screen_rows = 30;
  const std::vector<PlanStepRow> rows = plan_steps_of_session(s.state);
  const std::vector<PlanStepRow> want = {{"done", "3 steps", true},
                                     {"next", "step 4", false},
                                     {"next", "step 5", false},
                                     {"next", "4 more steps", true}};
  EXPECT_EQ(rows, want);
  s.state.plan_steps.resize(3);
  EXPECT_EQ(plan_steps_of_session(s.state).size(), 3u);  // all fit
}

}  // namespace
}  // namespace tovrin::tui::rozadu
