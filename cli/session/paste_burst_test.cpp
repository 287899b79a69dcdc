// Keys that come too fast to be typed are one paste: timings played on a
// fake clock through the burst, then what the typing area holds and whether
// anything was sent.
#include "cli/session/paste_burst.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/typing.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

// One moment of a timeline: a key, or (no key) a pass of the loop that only
// flushes.
struct BurstStep {
  std::uint64_t ms;
  std::optional<KeyEvent> key;
};

BurstStep pb_ch(std::uint64_t ms, char32_t c, std::uint8_t mods = 0) {
  return BurstStep{ms, KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press}};
}
BurstStep pb_key(std::uint64_t ms, KeyCode code, std::uint8_t mods = 0) {
  return BurstStep{ms, KeyEvent{code, 0, 0, mods, KeyKind::Press}};
}
BurstStep pb_flush(std::uint64_t ms) { return BurstStep{ms, std::nullopt}; }

// Each character of `text` as a key, `gap` ms apart from `from`.
std::vector<BurstStep> pb_keys(std::uint64_t from, std::uint64_t gap, std::string_view text) {
  std::vector<BurstStep> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = decode_utf8_at(text, at);
    out.push_back(c == U'\n' ? pb_key(from, KeyCode::Enter) : pb_ch(from, c));
    from += gap;
  }
  return out;
}

std::vector<BurstStep> pb_then(std::vector<BurstStep> a, std::initializer_list<BurstStep> b) {
  a.insert(a.end(), b);
  return a;
}

struct BurstRun {
  std::vector<SessionCommand> commands;
  PasteBurst burst;
};

BurstRun pb_play(SessionState& state, const std::vector<BurstStep>& steps) {
  BurstRun run;
  for (const BurstStep& s : steps) {
    std::vector<SessionCommand> got = s.key ? paste_burst_key(run.burst, state, *s.key, s.ms)
                                            : paste_burst_flush(run.burst, state, s.ms);
    for (SessionCommand& c : got) run.commands.push_back(std::move(c));
  }
  return run;
}

std::string pb_shown(const SessionState& state) {
  std::string t = typing_text_expand(state, state.typing_text).first;
  if (state.typing_cursor) t.insert(typing_text_expand(state, state.typing_text.substr(0, *state.typing_cursor)).first.size(), "|");
  return t;
}

bool pb_sent_message(const SessionState& state) {
  for (const SessionCommand& c : state.outbox)
    if (c.tag == CommandTag::Message) return true;
  return false;
}

TEST(PasteBurst, TimingsDecideBetweenTypingAndPasting) {
  const struct {
    const char* name;
    std::vector<BurstStep> steps;
    const char* text;  // the typing area after, "|" at a cursor inside it
    bool pasted;       // it went in as one paste
    bool sent;         // a message went to the worker
  } cases[] = {
      {"three keys 2 ms apart, then quiet", pb_then(pb_keys(0, 2, "abc"), {pb_flush(9), pb_flush(13)}), "abc", true, false},
      {"a lone key is held, then typed", {pb_ch(0, U'a'), pb_flush(5)}, "", false, false},
      {"a lone key typed once 8 ms have passed", {pb_ch(0, U'a'), pb_flush(5), pb_flush(9)}, "a", false, false},
      {"a word, Enter and a word as keys", pb_then(pb_keys(0, 1, "ab\ncd"), {pb_flush(30)}), "ab\ncd", true, false},
      {"Enter 50 ms after the burst is a new line",
       pb_then(pb_keys(0, 2, "ab"), {pb_flush(20), pb_key(52, KeyCode::Enter), pb_flush(80)}), "ab\n", true, false},
      {"Enter 200 ms after the burst sends",
       pb_then(pb_keys(0, 2, "ab"), {pb_flush(20), pb_key(202, KeyCode::Enter), pb_flush(230)}), "", true, true},
      {"typing at human speed, then Enter", pb_then(pb_keys(0, 30, "hi"), {pb_flush(45), pb_key(300, KeyCode::Enter)}),
       "", false, true},
      {"a pasted tab is a tab", pb_then(pb_keys(0, 1, "ab"), {pb_key(2, KeyCode::Tab), pb_ch(3, U'c'), pb_flush(20)}),
       "ab\tc", true, false},
      {"a tab right after a lone fast key", {pb_ch(0, U'a'), pb_key(3, KeyCode::Tab), pb_flush(20)}, "a\t", true, false},
      {"an arrow ends the burst, then moves",
       pb_then(pb_keys(0, 2, "abc"), {pb_key(5, KeyCode::Left), pb_flush(30)}), "ab|c", true, false},
      {"Ctrl+letters inside a burst are their control codes",
       pb_then(pb_keys(0, 1, "ab"), {pb_ch(2, U'i', kModCtrl), pb_ch(3, U'c'), pb_flush(20)}), "ab\tc", true, false},
      {"Ctrl+C on a lone key is Ctrl+C", {pb_ch(0, U'a'), pb_ch(3, U'c', kModCtrl), pb_flush(20)}, "", false, false},
      {"three fast accented letters are typed", pb_then(pb_keys(0, 2, "\u00e9\u00e9\u00e9"), {pb_flush(20)}),
       "\u00e9\u00e9\u00e9", false, false},
      {"sixteen fast accented letters are a paste",
       pb_then(pb_keys(0, 1, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                             "\u00e9\u00e9"),
               {pb_flush(40)}),
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true,
       false},
      {"fast accented letters with a blank are a paste", pb_then(pb_keys(0, 1, "\u00e9 \u00e9\u00e9"), {pb_flush(20)}),
       "\u00e9 \u00e9\u00e9", true, false},
      {"a burst stays open while keys keep coming", pb_then(pb_keys(0, 8, "abcd"), {pb_flush(31)}), "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    const BurstRun run = pb_play(s.state, c.steps);
    EXPECT_EQ(pb_shown(s.state), c.text);
    EXPECT_EQ(s.state.last_paste_ms.has_value(), c.pasted);
    EXPECT_EQ(pb_sent_message(s.state), c.sent);
  }
}

TEST(PasteBurst, APasteOfKeysIsOneUndoStepAndFoldsWhenLong) {
  SessionReplay s;
  s.state.typing_text = "see: ";
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += std::to_string(i) + "\n";
  eleven.pop_back();
  pb_play(s.state, pb_then(pb_keys(0, 0, eleven), {pb_flush(20)}));
  const TypingDisplay shown = typing_text_for_display(s.state);
  EXPECT_EQ(shown.text, "see: [pasted 11 lines]");
  EXPECT_EQ(typing_text_expand(s.state, s.state.typing_text).first, "see: " + eleven);
  s.key(KeyEvent{KeyCode::Char, U'_', 0, kModCtrl, KeyKind::Press});  // undo
  EXPECT_EQ(s.state.typing_text, "see: ");
}

TEST(PasteBurst, KeysGoToTheMessageSearchWhileItIsOpen) {
  SessionReplay s;
  s.state.input_history = {"run the tests", "abc"};
  BurstRun run = pb_play(s.state, {pb_ch(0, U'r', kModCtrl)});
  ASSERT_TRUE(s.state.message_search);
  for (const BurstStep& step : pb_keys(100, 1, "run")) (void)paste_burst_key(run.burst, s.state, *step.key, step.ms);
  EXPECT_TRUE(run.burst.idle());
  ASSERT_TRUE(s.state.message_search);
  EXPECT_EQ(s.state.message_search->words, "run");
  EXPECT_EQ(s.state.typing_text, "run the tests");
  EXPECT_FALSE(s.state.last_paste_ms);
}

// Quick keys while the first-run tour shows: the first one leaves the tour,
// the rest are typed, and an Enter well after them sends the text rather
// than turning the tour's page.
TEST(PasteBurst, TheFirstKeyTypedLeavesTheTour) {
  SessionReplay s;
  s.state.tour_page = 1;
  BurstRun run = pb_play(s.state, pb_then(pb_keys(0, 1, "say hi"), {pb_flush(40), pb_flush(300)}));
  EXPECT_FALSE(s.state.tour_page);
  EXPECT_EQ(s.state.typing_text, "say hi");
  (void)paste_burst_key(run.burst, s.state, *pb_key(400, KeyCode::Enter).key, 400);
  EXPECT_TRUE(pb_sent_message(s.state));
}

TEST(PasteBurst, TakeBeforeABracketedPasteKeepsTheOrder) {
  SessionReplay s;
  PasteBurst burst;
  (void)paste_burst_key(burst, s.state, KeyEvent{KeyCode::Char, U'x'}, 0);
  (void)paste_burst_take(burst, s.state, 2);  // the lone held key is typed
  paste_event_apply(s.state, " then the paste", 2);
  EXPECT_EQ(s.state.typing_text, "x then the paste");
  EXPECT_TRUE(burst.idle());
}

TEST(PasteBurst, TheStartOfAPasteTypedAlreadyIsTakenBackOnlyPastThePlaceholders) {
  SessionReplay s;
  paste_event_apply(s.state, std::string(1200, 'p'), 0);  // a folded paste: one placeholder
  s.state.typing_text += "one two";
  PasteBurst burst;
  // The run would reach into the placeholder: it stops there.
  EXPECT_TRUE(paste_burst_start(burst, s.state, 20, 10));
  EXPECT_EQ(burst.buffer, "one two");
  EXPECT_EQ(typing_text_for_display(s.state).text, "[pasted 1,200 characters]");
  // No blank and short: not a paste.
  PasteBurst other;
  s.state.typing_text += "abc";
  EXPECT_FALSE(paste_burst_start(other, s.state, 3, 20));
  // A card that waits for a key keeps what was typed.
  s.state.typing_text += " and more words";
  s.state.trust_ask.emplace();
  EXPECT_FALSE(paste_burst_start(other, s.state, 10, 30));
}

TEST(PasteBurst, AKeyAnswerKeepsWhatWasTypedButTheWordsOrCommentOfACardAreText) {
  const struct {
    const char* name;
    bool words_mode, comment_focus, taken;
  } cases[] = {
      {"the card waits for its key", false, false, false},
      {"the words of no are typed", true, false, true},
      {"the card's comment is typed", false, true, true},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.card_shown = ShownCard{"", agent::runner::card::Command{"make", "", std::nullopt, std::nullopt}};
    s.state.card_words_mode = c.words_mode;
    if (c.comment_focus) s.state.card_comment = CardCommentField{"", "", std::nullopt, true};
    s.state.typing_text = "some words typed fast";
    PasteBurst burst;
    EXPECT_EQ(paste_burst_start(burst, s.state, 10, 0), c.taken) << c.name;
    EXPECT_EQ(burst.buffer, c.taken ? "typed fast" : "") << c.name;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
