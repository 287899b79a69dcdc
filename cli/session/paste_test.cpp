// Hidden characters made visible, and pastes folded into the typing area,
// shown as chips and sent in full.
#include "cli/session/paste.hpp"

#include <gtest/gtest.h>

#include "cli/session/hidden_chars.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/typing.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

std::string pt_lines(std::size_t n, std::string_view line = "x") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(line) + "\n";
  return out;
}

TEST(HiddenChars, EachRunBecomesOneVisibleLabel) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain text, \u00e9 and \u4e2d\t\n", "plain text, \u00e9 and \u4e2d\t\n"},
      {"a\u200Bb", "a\u2039U+200B\u203ab"},
      {"\u200B\u200B\u200B", "\u2039U+200B \u00d73\u203a"},
      {"\u200B\u200D", "\u2039U+200B\u203a\u2039U+200D\u203a"},
      {"\u202E", "\u2039U+202E\u203a"},
      {"\U000E0068\U000E0069", "\u2039hidden: hi\u203a"},
      {"\U000E0001", "\u2039U+E0001\u203a"},
      {"\U000E0001\U000E007F", "\u2039" "2 tag characters\u203a"},
      {"\U000E0020\U000E0020", "\u2039" "2 tag characters\u203a"},
      {"\U0001F600\uFE0F", "\U0001F600\uFE0F"},
      // "hi" as selectors: 'h' 0x68 = 16 + 88, 'i' 0x69 = 16 + 89.
      {"\U000E0158\U000E0159", "\u2039hidden: hi\u203a"},
      {"\uFE01\uFE02", "\u2039" "2 variation selectors\u203a"},
      {"\U000E01EF\U000E01EF", "\u2039" "2 variation selectors\u203a"},
      {"a\rb\u0085", "a\u2039U+000D\u203ab\u2039U+0085\u203a"},
      {"\U00100005", "\u2039U+100005\u203a"},
  };
  for (const auto& c : cases) EXPECT_EQ(reveal_hidden_chars(c.text), c.shown) << c.text;
  const std::vector<HiddenSpan> spans = hidden_char_spans("a\u200B\u200Bb\U000E0068\U000E0069");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 1u);
  EXPECT_EQ(spans[0].end, 7u);
  EXPECT_EQ(spans[0].count, 2u);
  EXPECT_EQ(spans[0].kind, HiddenClass::Format);
  EXPECT_EQ(spans[1].hidden_text, "hi");
  EXPECT_EQ(spans[1].kind, HiddenClass::Tags);
}

TEST(Paste, LongPastesFoldShortOnesGoInAsText) {
  const struct {
    std::string text;
    std::string shown;  // the typing area as drawn
  } cases[] = {
      {std::string(99, 'a') + "\n" + pt_lines(9, std::string(99, 'b')), ""},  // 1,000 characters on 10 lines
      {std::string(1001, 'a'), "[pasted 1,001 characters]"},
      {pt_lines(11), "[pasted 11 lines]"},
      {std::string(1500, 'c'), "[pasted 1,500 characters]"},
      {std::string(2500, 'd') + "\n" + std::string(2499, 'e'), "[pasted 2 lines]"},
      {std::string(5, 'x') + "\r\n" + std::string(1, 'y') + "\r" + std::string(1000, 'z'), "[pasted 3 lines]"},
      {std::string(1200, 'f') + "\u200B\u200B\u202E", "[pasted 1,203 characters \u00b7 3 invisible characters]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    SessionReplay s;
    paste_event_apply(s.state, c.text, 5);
    const TypingDisplay d = typing_text_for_display(s.state);
    if (c.shown.empty()) {
      EXPECT_EQ(s.state.typing_text, c.text);
      EXPECT_TRUE(d.chips.empty());
    } else {
      EXPECT_EQ(d.text, c.shown);
      ASSERT_EQ(d.chips.size(), 1u);
      EXPECT_TRUE(d.chips[0].block);
      EXPECT_EQ(d.cursor, d.text.size());
      // The model gets the whole text, line ends made "\n" and hidden runs made visible.
      EXPECT_EQ(typing_text_expand(s.state, s.state.typing_text).first,
                reveal_hidden_chars(paste_line_ends_normalised(c.text)));
    }
  }
}

TEST(Paste, APasteIsOneUnitToSendRemoveAndUndo) {
  SessionReplay s;
  s.state.typing_text = "fix this ";
  paste_event_apply(s.state, pt_lines(11), 10);
  EXPECT_EQ(typing_area_note(s.state, 200)->text,
            "the paste goes in full: Tab opens it here, Backspace takes it out, Ctrl+G shows it in your editor");
  EXPECT_EQ(typing_area_note(s.state, 50)->text, "the paste goes in full: Tab opens it here");
  EXPECT_EQ(typing_draft_text(s.state), "fix this " + pt_lines(11).substr(0, 21));
  // Undo takes the whole paste out in one step.
  s.key(KeyEvent{KeyCode::Char, U'_', 0, kModCtrl, KeyKind::Press});
  EXPECT_EQ(s.state.typing_text, "fix this ");
  // Backspace takes a paste out whole; with the cursor before it, Delete.
  paste_event_apply(s.state, pt_lines(11), 11);
  s.key(KeyEvent{KeyCode::Left, 0, 0, 0, KeyKind::Press});
  EXPECT_NE(typing_area_note(s.state, 200)->text.find(", Delete takes it out"), std::string::npos);
  s.key(KeyEvent{KeyCode::Right, 0, 0, 0, KeyKind::Press});
  s.key(KeyEvent{KeyCode::Backspace, 0, 0, 0, KeyKind::Press});
  EXPECT_EQ(s.state.typing_text, "fix this ");
  // Sent: the model gets the lines, the transcript the chip.
  paste_event_apply(s.state, pt_lines(11), 12);
  s.take();
  s.key(KeyEvent{KeyCode::Enter, 0, 0, 0, KeyKind::Press});
  const auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].text, "fix this " + pt_lines(11).substr(0, 21));
  const auto* mine = std::get_if<YourMessageItem>(&s.state.transcript.back());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->text, "fix this [pasted 11 lines]");
}

// The note stands on the answer keys row, right of the live view's left
// column: it drops its last clauses to fit that row, never runs past it.
TEST(Paste, TheNoteIsMadeForTheRoomOfTheKeysRow) {
  const std::string first = "the paste goes in full: Tab opens it here";
  const std::string second = first + ", Backspace takes it out";
  const std::string all = second + ", Ctrl+G shows it in your editor";
  const struct {
    std::uint16_t columns;
    std::string want;
  } cases[] = {{59, first}, {60, first}, {79, second}, {110, second}, {111, all}};
  for (const auto& c : cases) {
    SessionReplay s;
    s.state.typing_text = "fix this ";
    paste_event_apply(s.state, pt_lines(11), 10);
    s.state.screen_columns = c.columns;
    session_live_facts_refresh(s.state);
    ASSERT_TRUE(s.state.live.typing_note) << c.columns;
    EXPECT_EQ(s.state.live.typing_note->text, c.want) << c.columns;
  }
}

TEST(Paste, HiddenCharactersOfAShortPasteAreSaidAndSentVisibly) {
  SessionReplay s;
  paste_event_apply(s.state, "a\u200Bb \u202E\u202F", 1);
  const TypingDisplay d = typing_text_for_display(s.state);
  EXPECT_EQ(d.text, "a\u2039U+200B\u203ab \u2039U+202E\u203a\u202F");
  ASSERT_EQ(d.chips.size(), 2u);
  EXPECT_FALSE(d.chips[0].block);
  EXPECT_EQ(typing_area_note(s.state, 200)->text,
            "your paste hides a zero-width character, a text-direction control, each shown as \u2039\u2026\u203a and sent "
            "that way");
  EXPECT_EQ(typing_area_note(s.state, 20)->text, "your paste hides a zero-width character, a text-direction control");
  EXPECT_EQ(typing_text_expand(s.state, s.state.typing_text).first, "a\u2039U+200B\u203ab \u2039U+202E\u203a\u202F");
  // A placeholder whose entry is gone shows as its code point.
  s.state.paste_table.clear();
  EXPECT_EQ(typing_text_for_display(s.state).text.substr(0, 15), "a\u2039U+100000\u203a");
}

TEST(Paste, EntriesLiveWhileSomeTextHoldsThem) {
  SessionReplay s;
  paste_event_apply(s.state, pt_lines(11), 1);
  s.key(KeyEvent{KeyCode::Char, U's', 0, kModCtrl, KeyKind::Press});  // put aside
  paste_event_apply(s.state, pt_lines(12), 2);
  EXPECT_EQ(s.state.paste_table.size(), 2u) << "the put-aside text still holds the first";
  s.state.put_aside.reset();
  s.state.typing_undo.clear();
  s.state.typing_text.clear();
  paste_event_apply(s.state, "short", 3);
  EXPECT_TRUE(s.state.paste_table.empty());
  // The editor's text is never folded; its hidden runs still become placeholders.
  typing_area_set_text(s.state, pt_lines(20) + "\u200B");
  EXPECT_EQ(typing_text_for_display(s.state).text, pt_lines(20) + "\u2039U+200B\u203a");
}

// A message queued while a turn works comes back as it was typed: a hidden
// run's placeholder stays a placeholder, a folded paste stays folded, and the
// window's comments that went with it come back with it.
TEST(Paste, AQueuedMessageComesBackAsTypedWithWhatWentWithIt) {
  const std::string comments = "\n\nComments from the window:\n- a.rs, line 1: off by one";
  const struct {
    std::string paste;
    std::string shown;  // the waiting message as the screen shows it
  } cases[] = {
      {"a\u200Bb", "a\u2039U+200B\u203ab"},
      {pt_lines(11), "[pasted 11 lines]"},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.line("first").turn(agent::events::StepStarted{1, 0});
    paste_event_apply(s.state, c.paste, 1);
    const std::string typed = s.state.typing_text;
    s.state.window_comments.push_back("- a.rs, line 1: off by one");
    s.take();
    s.key(KeyEvent{KeyCode::Enter, 0, 0, 0, KeyKind::Press});
    ASSERT_EQ(s.state.queued_messages.size(), 1u);
    EXPECT_EQ(s.state.queued_messages[0].shown, c.shown + comments);
    EXPECT_EQ(s.state.queued_messages[0].give_back, typed + comments);
    s.event(worker_events::QueueTakenBack{s.state.queued_messages[0].sent});
    EXPECT_EQ(s.state.typing_text, typed + comments);
    EXPECT_TRUE(s.state.queued_messages.empty());
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
