// Two attempts full screen: the frame at the window sizes that change it, a
// column's face and facts, the changes, the keys and line mode.
#include "cli/tui/review/two_attempts.hpp"

#include <gtest/gtest.h>

#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui::review {
namespace {

std::string ta_row(const Buffer& buf, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < buf.area().width; ++x)
    if (const Cell* c = buf.at(x, y)) out += c->symbol.empty() ? std::string(" ") : c->symbol;
  return out;
}

TwoAttemptsState ta_view() {
  TwoAttemptsState v;
  v.message = "add a retry\nand more";
  v.show_cost = true;
  AttemptSummary a;
  a.number = 1;
  a.outcome = "done";
  a.ended = "done";
  a.answer = "It retries  three\ntimes.";
  a.diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n";
  a.changed_files = {"x"};
  a.added = 1;
  a.removed = 1;
  a.micro_credits = 1500;
  a.tests = AttemptTests::fail;
  AttemptSummary b;
  b.number = 2;
  b.outcome = "limit";
  b.ended = "the step limit";
  v.attempts = {a, b};
  return v;
}

TEST(TwoAttemptsScreen, TheFrameBySize) {
  const Theme theme;
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{29, 12}, {30, 11}}) {
    Buffer buf({0, 0, w, h});
    two_attempts_frame(ta_view(), buf, theme);
    EXPECT_TRUE(ta_row(buf, 0).starts_with("two attempts need a larger")) << w << "x" << h;
  }
  Buffer wide({0, 0, 80, 24});
  two_attempts_frame(ta_view(), wide, theme);
  const std::string title = ta_row(wide, 0);
  EXPECT_NE(title.find("two attempts \u00b7 \u201cadd a retry\u201d"), std::string::npos) << title;
  EXPECT_EQ(title.find("and more"), std::string::npos);
  EXPECT_NE(title.find("0.0015 credits"), std::string::npos) << title;  // 1500 millionths, as short credits
  EXPECT_EQ(wide.at(40, 5)->symbol, "\u2502");
  const std::string head = ta_row(wide, 2);
  EXPECT_NE(head.find("\u203a (x_x) attempt 1"), std::string::npos) << head;  // failed tests, though done
  EXPECT_NE(head.find("  (-_-) attempt 2"), std::string::npos) << head;
  EXPECT_NE(ta_row(wide, 3).find("tests    fail"), std::string::npos);
  EXPECT_NE(ta_row(wide, 4).find("lines    +1 \u22121 in 1 file"), std::string::npos);
  EXPECT_NE(ta_row(wide, 7).find("ended    the step limit"), std::string::npos) << ta_row(wide, 7);
  EXPECT_NE(ta_row(wide, 8).find("\u201cIt retries three times.\u201d"), std::string::npos) << ta_row(wide, 8);
  std::string below;
  for (std::uint16_t y = 9; y < 22; ++y) below += ta_row(wide, y) + "\n";
  EXPECT_NE(below.find("\u2212 old"), std::string::npos) << below;
  EXPECT_NE(below.find("+ new"), std::string::npos);
  EXPECT_NE(below.find("no files changed"), std::string::npos);  // attempt 2
  EXPECT_EQ(below.find("diff --git"), std::string::npos);
  EXPECT_NE(ta_row(wide, 23).find("enter keep it \u00b7 n neither \u00b7 q back"), std::string::npos);
  // The labels, the hunk's header and the lines around the change are in the
  // secondary colour; a failed test in the alarm's.
  const auto fg = [&](std::uint16_t x, std::uint16_t y) { return wide.at(x, y)->fg; };
  const std::size_t at = ta_row(wide, 3).find("tests");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(fg(static_cast<std::uint16_t>(at), 3), theme_colour(theme, ColourKind::Muted).fg);
  EXPECT_EQ(fg(static_cast<std::uint16_t>(at + 9), 3), theme_colour(theme, ColourKind::Alert).fg);

  // Narrow: only the chosen attempt, across the whole width.
  TwoAttemptsState narrow = ta_view();
  narrow.chosen = 1;
  narrow.show_cost = false;
  Buffer small({0, 0, 59, 20});
  two_attempts_frame(narrow, small, theme);
  EXPECT_NE(ta_row(small, 2).find("attempt 2"), std::string::npos);
  EXPECT_EQ(ta_row(small, 2).find("attempt 1"), std::string::npos);
  EXPECT_NE(ta_row(small, 5).find("no credits here"), std::string::npos) << ta_row(small, 5);
  EXPECT_EQ(ta_row(small, 0).find("credits"), std::string::npos);
}

// The cells of row y from x up to right, without the spaces at the end.
std::string ta_cells(const Buffer& buf, std::uint16_t x, std::uint16_t right, std::uint16_t y) {
  std::string out;
  for (std::uint16_t at = x; at < right; ++at)
    if (const Cell* c = buf.at(at, y)) out += c->symbol.empty() ? std::string(" ") : c->symbol;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(TwoAttemptsScreen, AColumnsChangesTheirStartAndWhatIsLeftBelow) {
  const Theme theme;
  AttemptSummary a;
  a.outcome = "done";
  a.diff = "diff --git a/docs/plan.txt b/docs/plan.txt\n+++ b/docs/plan.txt\n+++ /dev/null\n \tx\n\n";
  for (int i = 1; i <= 30; ++i) a.diff += " c" + std::to_string(i) + "\n";
  struct Case {
    std::uint16_t width;
    std::uint64_t scroll;
    std::vector<std::string> rows;  // from the row after the dashed rule
    std::string last;               // the column's last row
  };
  const Case cases[] = {
      {21, 0, {"docs/plan.txt", "/dev/null", "      x", ""}, "  c3        \u2193 27 more"},
      {20, 0, {"docs/plan.txt", "/dev/null", "      x", ""}, "  c3"},  // too narrow for what's left
      {21, 3, {"", "  c1"}, "  c6        \u2193 24 more"},
      {21, 100, {"  c30", ""}, ""},  // past the end: the last line at the top
  };
  for (const Case& c : cases) {
    TwoAttemptsState view;
    view.attempts = {a};
    view.scroll[0] = c.scroll;
    Buffer buf({0, 0, 40, 16});
    const std::uint16_t x = 2, right = std::uint16_t(x + c.width), bottom = 16;
    two_attempts_column(view, buf, theme, 0, a, x, right, bottom);
    // No answer: the dashed rule on row 8, the changes from row 9 to row 15.
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      EXPECT_EQ(ta_cells(buf, x, right, std::uint16_t(9 + i)), c.rows[i]) << c.width << "/" << c.scroll << " row " << i;
    EXPECT_EQ(ta_cells(buf, x, right, 15), c.last) << c.width << "/" << c.scroll;
  }
}

TEST(TwoAttemptsScreen, AnAnswerOfFourRowsShowsThreeTheLastEndingInAnEllipsis) {
  const Theme theme;
  AttemptSummary a;
  a.outcome = "done";
  a.answer = "aaaa bbbb cccc\ndddd  eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm";
  TwoAttemptsState view;
  view.attempts = {a};
  Buffer buf({0, 0, 40, 16});
  two_attempts_column(view, buf, theme, 0, a, 2, 22, 16);  // 20 columns: rows of 19
  EXPECT_EQ(ta_cells(buf, 2, 22, 8), "\u201caaaa bbbb cccc");
  EXPECT_EQ(ta_cells(buf, 2, 22, 9), "dddd eeee ffff gggg");
  const std::string third = ta_cells(buf, 2, 22, 10);
  EXPECT_TRUE(third.ends_with("\u2026")) << third;
  EXPECT_TRUE(third.starts_with("hhhh iiii")) << third;
  EXPECT_EQ(ta_cells(buf, 2, 22, 12), "no files changed");  // after the dashed rule on row 11

  // Words are split at any white space: no-break spaces and line separators too.
  a.answer = "a\u00a0b\u2028c\u3000 d";
  Buffer other({0, 0, 40, 16});
  two_attempts_column(view, other, theme, 0, a, 2, 22, 16);
  EXPECT_EQ(ta_cells(other, 2, 22, 8), "\u201ca b c d\u201d");
}

TEST(TwoAttemptsScreen, Keys) {
  TwoAttemptsState v = ta_view();
  auto key = [](KeyCode code, char32_t ch = 0) {
    KeyEvent k;
    k.code = code;
    k.ch = ch;
    return k;
  };
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::Enter)).keep, 1u);
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::Right)).action, TwoAttemptsAction::Stay);
  EXPECT_EQ(v.chosen, 1u);
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::Enter)).keep, 2u);
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::Char, U'1')).keep, 1u);
  two_attempts_key(v, key(KeyCode::PageDown));
  two_attempts_key(v, key(KeyCode::Char, U'k'));
  EXPECT_EQ(v.scroll[1], 9u);
  two_attempts_key(v, key(KeyCode::PageUp));
  EXPECT_EQ(v.scroll[1], 0u);
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::Char, U'n')).action, TwoAttemptsAction::Neither);
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::Esc)).action, TwoAttemptsAction::Back);
  EXPECT_EQ(two_attempts_key(v, key(KeyCode::End)).action, TwoAttemptsAction::Stay);
}

// Only attempt 2's end was recorded: its column is the only one, and Enter
// keeps attempt 2, not the attempt that can't be kept.
TEST(TwoAttemptsScreen, EnterKeepsTheAttemptItsColumnShows) {
  TwoAttemptsState v = ta_view();
  v.attempts.erase(v.attempts.begin());
  KeyEvent enter;
  enter.code = KeyCode::Enter;
  EXPECT_EQ(two_attempts_key(v, enter).keep, 2u);
  KeyEvent right;
  right.code = KeyCode::Right;
  two_attempts_key(v, right);
  EXPECT_EQ(two_attempts_key(v, enter).keep, 2u);
}

TEST(TwoAttemptsScreen, LettersWithCtrlOrAltAreOtherKeys) {
  // Ctrl+N must not throw both attempts away, nor Ctrl+Q or Alt+1 close or keep.
  const std::pair<char32_t, std::uint8_t> held[] = {
      {U'n', kModCtrl}, {U'q', kModCtrl}, {U'1', kModAlt}, {U'2', kModCtrl}, {U'j', kModAlt}, {U'l', kModCtrl}};
  for (const auto& [ch, mods] : held) {
    TwoAttemptsState v = ta_view();
    KeyEvent k;
    k.ch = ch;
    k.mods = mods;
    EXPECT_EQ(two_attempts_key(v, k).action, TwoAttemptsAction::Stay) << static_cast<char>(ch);
    EXPECT_EQ(v.chosen, 0u);
    EXPECT_EQ(v.scroll[0], 0u);
  }
  // Shift only changes the letter: "N" is not "n".
  TwoAttemptsState v = ta_view();
  KeyEvent shifted;
  shifted.ch = U'N';
  shifted.mods = kModShift;
  EXPECT_EQ(two_attempts_key(v, shifted).action, TwoAttemptsAction::Stay);
}

TEST(TwoAttemptsScreen, WordsAndLineMode) {
  AttemptSummary a;
  const struct {
    std::uint64_t seconds;
    std::uint32_t steps;
    const char* want;
  } times[] = {{59, 1, "59 s \u00b7 1 step"}, {120, 2, "2 min \u00b7 2 steps"}, {125, 0, "2 min 5 s \u00b7 0 steps"}};
  for (const auto& t : times) {
    a.seconds = t.seconds;
    a.steps = t.steps;
    EXPECT_EQ(attempt_time_words(a).first, t.want);
  }
  for (auto [micro, want] : {std::pair<std::uint64_t, const char*>{1234, "0.001 credits"}, {1500, "0.002 credits"},
                             {2'499'500, "2.500 credits"}}) {
    a.micro_credits = micro;
    EXPECT_EQ(attempt_credits_words(a, true).first, want);
  }
  EXPECT_EQ(attempt_credits_words(a, false).first, "no credits here");
  a.changed_files = {"a", "b"};
  a.added = 3;
  EXPECT_EQ(attempt_change_words(a).first, "+3 \u22120 in 2 files");
  // Each fact's words come with their colour.
  for (auto [tests, role] : {std::pair{AttemptTests::pass, ColourKind::Text}, {AttemptTests::fail, ColourKind::Alert},
                             {AttemptTests::none, ColourKind::Muted}}) {
    a.tests = tests;
    EXPECT_EQ(attempt_tests_word(a).second, role);
  }
  EXPECT_EQ(attempt_credits_words(a, true).second, ColourKind::Amber);
  EXPECT_EQ(attempt_credits_words(a, false).second, ColourKind::Muted);
  EXPECT_EQ(two_attempts_list_lines(nullptr), std::vector<std::string>{"no two attempts wait for your choice"});
  const TwoAttemptsState v = ta_view();
  const std::vector<std::string> lines = two_attempts_list_lines(&v);
  EXPECT_EQ(lines.front(), "attempt 1: +1 \u22121 in 1 file \u00b7 tests fail");
  EXPECT_EQ(lines.back(), "  no files changed");
  EXPECT_EQ(lines[1], "  diff --git a/x b/x");
}

}  // namespace
}  // namespace tovrin::tui::review
