// The live view drawn from session facts: its layout at narrow and wide
// widths, the cost, helpers and queued messages, the typing area and the menu,
// the status strip and its hint.
#include <functional>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_view.hpp"
#include "cli/tui/live/live_words.hpp"

namespace tovrin::tui {
namespace {

namespace card = agent::runner::card;

// The row's symbols from column `from`, blanks at the end dropped.
std::string row_of(const Buffer& buf, std::uint16_t y, std::uint16_t from = 0) {
  std::string out;
  for (std::uint16_t x = from; x < buf.area().width; ++x) out += buf.at(x, y)->symbol;
  const std::size_t end = out.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : out.substr(0, end + 1);
}

// The live view's rows, each from column `from`.
std::vector<std::string> draw_rows(const LiveFacts& f, std::uint16_t width, std::uint16_t from = 0) {
  const std::uint16_t height = live_area_wanted_height(f);
  Buffer buf(Rect{0, 0, width, height});
  live_view_draw(buf, f, Theme{}, 0, 0, true);
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < height; ++y) rows.push_back(row_of(buf, y, from));
  return rows;
}

LiveFacts ready_facts() {
  LiveFacts f;
  f.ready_label = "proj";
  f.place_key = "this computer";
  f.model_name = "stub-model";
  f.thinking_level = "medium";
  f.context_window = 131072;
  f.context_used = 12345;
  f.send_now_bindings = send_now_default_bindings();
  return f;
}

TEST(LiveView, NarrowWindowsShowTheFaceAndWideOnesTheMascot) {
  LiveFacts f = ready_facts();
  const std::vector<std::string> narrow = draw_rows(f, 59, 1);
  EXPECT_TRUE(narrow[1].starts_with("(u_u) ready · proj · type a task")) << narrow[1];
  const std::vector<std::string> wide = draw_rows(f, 60, 13);
  EXPECT_TRUE(wide[1].starts_with("ready · proj · type a task")) << wide[1];
  EXPECT_NE(draw_rows(f, 60)[2].find("u_u"), std::string::npos) << "the mascot stands in the first columns";
  EXPECT_TRUE(draw_rows(f, 60)[0].starts_with("─"));
  EXPECT_TRUE(wide[1].ends_with("free"));
}

TEST(LiveView, CostWordsByPlace) {
  LiveFacts f = ready_facts();
  f.place_key = "Dozovo";
  f.budget_micro = 2'000'000;
  EXPECT_TRUE(draw_rows(f, 80)[1].ends_with("0.000 of 2 credits"));
  f.spent_micro = 1'234'567;
  EXPECT_TRUE(draw_rows(f, 80)[1].ends_with("1.235 of 2 credits"));
  f.place_key = "provider anthropic";
  f.estimate_micro_dollars = 12'000;
  EXPECT_TRUE(draw_rows(f, 80)[1].ends_with("$0.012 estimated"));
}

TEST(LiveView, HelpersQueuedMessagesAndTheirRows) {
  LiveFacts f = ready_facts();
  f.live_state = LiveState::Working;
  f.helpers = {{1, std::string("tests"), "reading", 0, 0}, {2, std::nullopt, "running make", 3, 1'500'000}};
  f.queued_messages = {"one\r\nmore", "two", "three", "four"};
  const std::vector<std::string> rows = draw_rows(f, 100, 13);
  EXPECT_NE(rows[2].find("├┄ helper 1 · tests · starting"), std::string::npos) << rows[2];
  EXPECT_TRUE(rows[2].ends_with("tests · starting")) << "nothing is spent at a free place";
  EXPECT_NE(rows[3].find("└┄ helper 2 · step 3 · running make"), std::string::npos) << rows[3];
  EXPECT_TRUE(rows[3].ends_with("1.500 credits"));
  // Four queued messages: one row for the two not shown, the last two, the hint.
  EXPECT_EQ(rows[5], "queued  2 more before these");
  EXPECT_EQ(rows[6], "queued  three");
  EXPECT_EQ(rows[7], "queued  four");
  EXPECT_EQ(rows[8], "Up takes the last back · ctrl+x ctrl+s sends now");
  EXPECT_EQ(live_rows_above_typing(f), 9);
  EXPECT_TRUE(rows[9].starts_with("›")) << rows[9];
  f.queued_messages = {"first line\r\nsecond"};
  EXPECT_EQ(draw_rows(f, 100, 13)[5], "queued  first line");
}

// Two attempts under the working task: a small tree, the first not started,
// the second at work with a note in place of its step; the credits end one
// column before the edge however narrow the row.
TEST(LiveView, AttemptRowsAreBranchesWithTheirCostAtTheRight) {
  LiveFacts f = ready_facts();
  f.live_state = LiveState::Working;
  AttemptLine first, second;
  first.number = 1;
  second.number = 2;
  second.step = 4;
  second.words = "running the tests";
  second.cost = 12'500;
  f.attempts = {first, second};
  std::vector<std::string> rows = draw_rows(f, 100, 13);
  EXPECT_NE(rows[2].find("\u251c\u2504 attempt 1 \u00b7 starting"), std::string::npos) << rows[2];
  EXPECT_TRUE(rows[2].ends_with("0.000 credits")) << rows[2];
  EXPECT_NE(rows[3].find("\u2514\u2504 attempt 2 \u00b7 step 4 \u00b7 running the tests"), std::string::npos) << rows[3];
  EXPECT_TRUE(rows[3].ends_with("0.013 credits")) << rows[3];
  f.attempts[1].note = "waiting for your yes";
  rows = draw_rows(f, 100, 13);
  EXPECT_NE(rows[3].find("attempt 2 \u00b7 waiting for your yes"), std::string::npos) << rows[3];
  EXPECT_EQ(rows[3].find("step 4"), std::string::npos) << rows[3];
  rows = draw_rows(f, 50, 13);
  EXPECT_NE(rows[3].find("\u2026"), std::string::npos) << rows[3];
  EXPECT_TRUE(rows[3].ends_with("0.013 credits")) << rows[3];
}

TEST(LiveView, TheTailPanelShowsTheLastLinesOrTheThinkingLine) {
  LiveFacts f = ready_facts();
  f.live_state = LiveState::Working;
  LiveOutput out;
  out.first = LiveOutput::Output{"$ make\n1\n2\n3\n4\n", true};
  out.first_bytes = 12;
  f.live_output = out;
  EXPECT_EQ(preview_line_count(f), 3);
  std::vector<std::string> rows = draw_rows(f, 80, 13);
  EXPECT_EQ(rows[2], "│ 2");
  EXPECT_EQ(rows[4], "│ 4");
  {
    // The gutter in the faint kind, the text in the muted one.
    Buffer panel(Rect{0, 0, 20, 3});
    live_tail_panel_draw(panel, 0, 0, f, Theme{});
    Cell faint, muted;
    faint.apply(theme_colour(Theme{}, ColourKind::Rule));
    faint.symbol = "│";
    muted.apply(theme_colour(Theme{}, ColourKind::Muted));
    muted.symbol = "2";
    EXPECT_EQ(*panel.at(0, 0), faint);
    EXPECT_EQ(*panel.at(2, 0), muted);
  }
  // Tabs take four columns and control characters (an escape, a C1 one) go before the line is measured.
  out.first = LiveOutput::Output{"a\tb\x1b[1mc\xc2\x85" "d\n", true};
  f.live_output = out;
  EXPECT_EQ(draw_rows(f, 80, 13)[2], "│ a    b[1mcd");
  f.card = card::Command{"make", "", std::nullopt, std::nullopt};
  EXPECT_EQ(preview_line_count(f), 0) << "a card takes the panel away";
  f.card.reset();
  f.live_output.reset();
  // The cut falls inside a word: whole words follow "…", whatever the white space between them.
  const struct {
    std::string thinking, shown;
  } cut[] = {
      {"first thought\nand then a much longer thought that goes on past the edge of the panel  ",
       "│ …goes on past the edge of the panel"},
      {"and\u00a0then\u00a0a\u00a0much\u00a0longer\u00a0thought\u00a0that\u00a0goes\u00a0on\u00a0past\u00a0the\u00a0edge"
       "\u00a0of\u00a0the\u00a0panel",
       "│ …goes\u00a0on\u00a0past\u00a0the\u00a0edge\u00a0of\u00a0the\u00a0panel"},
  };
  for (const auto& c : cut) {
    f.thinking_text = c.thinking;
    rows = draw_rows(f, 40, 1);
    EXPECT_EQ(rows[2], c.shown) << rows[2];
  }
  f.reply_text = "began";
  EXPECT_EQ(preview_line_count(f), 0);
  // An output with a closed empty first part uses the second.
  LiveOutput second;
  second.first = LiveOutput::Output{"", false};
  second.first_closed = true;
  second.second = LiveOutput::Output{"only\n", false};
  EXPECT_EQ(item_tail_lines(second, 3), std::vector<std::string>{"only"});
}

TEST(LiveView, OutputTailTakesTheLastLinesAndDropsAHeaderFollowedByOthers) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string text;
    bool header;
    std::size_t n;
    Lines lines;
  } cases[] = {
      {"a\nb\nc\nd\ne\n", false, 3, {"c", "d", "e"}},
      {"a\nb\n", false, 3, {"a", "b"}},
      {"a\n\n\nb", false, 3, {"", "", "b"}},
      {"\na", false, 3, {"", "a"}},
      {"", false, 3, {""}},
      {"$ make\nx\ny\n", true, 3, {"x", "y"}},
      {"$ make\nw\nx\ny\n", true, 3, {"w", "x", "y"}},
      {"$ make\n", true, 3, {"$ make"}},
      {"$ make\nx", true, 1, {"x"}},
      {"a\nb", false, 0, {}},
  };
  for (const auto& c : cases) {
    LiveOutput out;
    out.first = LiveOutput::Output{c.text, c.header};
    out.first_bytes = c.text.size();
    EXPECT_EQ(item_tail_lines(out, c.n), c.lines) << c.text << " header " << c.header << " n " << c.n;
  }
}

TEST(LiveView, TypingAreaScrollsToTheCursorAndShowsTheSuggestion) {
  LiveFacts f = ready_facts();
  f.typing = typing_display_plain("l1\nl2\nl3\nl4\nl5\nl6", std::nullopt);
  std::vector<std::string> rows = draw_rows(f, 80, 13);
  const std::uint16_t at = live_rows_above_typing(f);
  EXPECT_EQ(rows[at], "… l3");
  EXPECT_EQ(rows[at + 3], "  l6");
  // A long cursor line scrolls so the cursor stays inside the area.
  f.typing = typing_display_plain(std::string(30, 'a') + "bcdefghij", 30);
  Buffer buf(Rect{0, 0, 37, 6});
  typing_area_draw(buf, 13, 0, f, Theme{});
  EXPECT_EQ(row_of(buf, 0, 13), "› " + std::string(19, 'a') + "b") << "11 columns skipped, then 20 drawn";
  EXPECT_EQ(buf.at(static_cast<std::uint16_t>(15 + 19), 0)->symbol, "b");
  EXPECT_TRUE(buf.at(static_cast<std::uint16_t>(15 + 19), 0)->modifiers & kReversed);
  // An empty area in a new session suggests a first task.
  f.typing = typing_display_plain("", std::nullopt);
  f.suggestion = "explain this project";
  rows = draw_rows(f, 80, 13);
  EXPECT_EQ(rows[live_rows_above_typing(f)], "›   try “explain this project”");
}

TEST(LiveView, ASearchsMatchesAreMarkedWhereTheirCharactersAreDrawn) {
  LiveFacts f = ready_facts();
  const auto marked = [](const Buffer& buf, std::uint16_t x) { return (buf.at(x, 0)->modifiers & kBold) != 0; };
  const auto reversed = [](const Buffer& buf, std::uint16_t x) { return (buf.at(x, 0)->modifiers & kReversed) != 0; };
  const std::string text = "say alpha and Alpha";
  f.typing = typing_display_plain(text, std::nullopt);
  f.found = match_ranges_in(text, "alpha");
  Buffer buf(Rect{0, 0, 60, 6});
  typing_area_draw(buf, 13, 0, f, Theme{});
  EXPECT_EQ(row_of(buf, 0, 13), "\u203a " + text);
  for (std::uint16_t c = 0; c < text.size(); ++c) {
    const bool first = c >= 4 && c < 9, second = c >= 14 && c < 19;
    EXPECT_EQ(marked(buf, static_cast<std::uint16_t>(15 + c)), first || second) << c;
    EXPECT_EQ(reversed(buf, static_cast<std::uint16_t>(15 + c)), first) << c;
  }
  // A cursor line scrolled past a wide character: the marks fall on their own characters.
  const std::string wide = "\u754c" + std::string(16, 'a') + "zz";
  f.typing = typing_display_plain(wide, wide.size());
  f.found = match_ranges_in(wide, "zz");
  Buffer scrolled(Rect{0, 0, 37, 6});
  typing_area_draw(scrolled, 13, 0, f, Theme{});
  EXPECT_EQ(row_of(scrolled, 0, 13), "\u203a  " + std::string(16, 'a') + "zz") << "the wide character scrolled off whole";
  EXPECT_FALSE(marked(scrolled, 31));
  EXPECT_EQ(scrolled.at(31, 0)->symbol, "a");
  for (const std::uint16_t x : {32, 33}) {
    EXPECT_TRUE(marked(scrolled, x)) << x;
    EXPECT_EQ(scrolled.at(x, 0)->symbol, "z") << x;
  }
  // Without a search nothing is marked.
  f.found.clear();
  Buffer plain(Rect{0, 0, 37, 6});
  typing_area_draw(plain, 13, 0, f, Theme{});
  EXPECT_FALSE(marked(plain, 32));
}

TEST(LiveView, ChipsOfPastesAndPicturesAreDrawnInTheirOwnLook) {
  // "see [pasted 3 lines] and ‹U+200B›": the paste is a chip, the hidden label is not.
  const std::string chip = "[pasted 3 lines]", hidden = "\u2039U+200B\u203a";
  const std::string text = "see " + chip + " and " + hidden;
  const Style chip_look = theme_colour(Theme{}, ColourKind::MutedBold);
  const auto chip_cell = [&](const Buffer& buf, std::uint16_t x) {
    return buf.at(x, 0)->fg == chip_look.fg && (buf.at(x, 0)->modifiers & kBold) != 0;
  };
  struct Case {
    const char* what;
    std::uint16_t width;
    bool cursor_here;                // else the cursor is on a line below
    std::string shown;               // the row from the text's first column
    std::size_t chip_from, chip_to;  // the columns (from the text's first) drawn as the chip
  };
  const std::size_t c0 = 4, c1 = 4 + chip.size();
  const std::vector<Case> cases = {
      {"whole line", 60, true, text, c0, c1},
      // 22 columns of room, the cursor at the end (column 33): 12 columns scrolled off.
      {"scrolled cursor line", 39, true, text.substr(12), 0, c1 - 12},
      // A line that isn't the cursor's is cut to 11 columns; its "…" is not the chip's.
      {"cut line", 28, false, "see [paste\u2026", c0, 10},
  };
  for (const Case& c : cases) {
    LiveFacts f = ready_facts();
    f.typing = typing_display_plain(c.cursor_here ? text : text + "\nnext", std::nullopt);
    f.typing.chips = {ChipSpan{c0, c1, true}, ChipSpan{c1 + 5, c1 + 5 + hidden.size(), false}};
    Buffer buf(Rect{0, 0, c.width, 6});
    typing_area_draw(buf, 13, 0, f, Theme{});
    EXPECT_EQ(row_of(buf, 0, 15), c.shown) << c.what;
    for (std::uint16_t col = 0; col + 15 < c.width - 2; ++col)
      EXPECT_EQ(chip_cell(buf, static_cast<std::uint16_t>(15 + col)), col >= c.chip_from && col < c.chip_to)
          << c.what << " column " << col;
  }
}

TEST(LiveView, TheCompletionMenuAndItsFooter) {
  LiveFacts f = ready_facts();
  f.window_height = 21;  // seven rows
  CompletionMenu menu;
  for (int i = 0; i < 12; ++i) menu.items.push_back({std::nullopt, "/cmd" + std::to_string(i), "", "help", "", i == 2});
  menu.items[0].name = std::string(50, 'n');
  menu.selected = 2;
  f.menu = menu;
  const std::uint16_t at = live_rows_above_typing(f) + 1;
  Buffer buf(Rect{0, 0, 120, static_cast<std::uint16_t>(at + 9)});
  live_view_draw(buf, f, Theme{}, 0, 0, false);
  EXPECT_EQ(buf.at(13 + 41, at)->symbol, "h") << "a 50-column name puts the help at left + 41";
  EXPECT_TRUE(row_of(buf, static_cast<std::uint16_t>(at + 2), 13).starts_with("› /cmd2"));
  EXPECT_EQ(row_of(buf, static_cast<std::uint16_t>(at + 7), 15),
            "3 of 12 · ↑↓ choose · tab fill in · enter run · esc close");
  EXPECT_EQ(live_area_wanted_height(f), live_rows_above_typing(f) + 1 + 7 + 1);
}

TEST(LiveView, WantedHeightCountsEveryPartAndNeverFallsBelowSix) {
  LiveFacts f = ready_facts();
  EXPECT_EQ(live_area_wanted_height(f), 6);
  f.status_line_text = "ok there";
  f.typing = typing_display_plain("a\nb\nc\nd\ne", std::nullopt);
  f.plan_rows = {{"done", "x"}, {"now", "y"}};
  EXPECT_EQ(live_area_wanted_height(f), 3 + 2 + 4 + 2);
  const std::vector<std::string> rows = draw_rows(f, 80, 13);
  EXPECT_EQ(rows.back(), "ok there");
}

TEST(LiveView, GoalAndPlanRows) {
  LiveFacts f = ready_facts();
  f.live_state = LiveState::Working;
  f.goal = "the tests pass";
  f.plan_rows = {{"done", "read it"}, {"now", "change it"}, {"next", "test it"}};
  const struct {
    std::uint32_t failures;
    std::optional<std::string> failure;
    const char* want;
  } checks[] = {
      {1, std::string("2 failed"), "└┄ goal · the tests pass · failing (2 failed)"},
      {2, std::string("2 failed"), "└┄ goal · the tests pass · same failure 2 of 3 (2 failed)"},
      {5, std::string("2 failed"), "└┄ goal · the tests pass · same failure 5 of 3 (2 failed)"},
      {1, std::nullopt, "└┄ goal · the tests pass · checked when tovrin code stops"},
      {0, std::string("x"), "└┄ goal · the tests pass · checked when tovrin code stops"},
  };
  for (const auto& c : checks) {
    f.goal_failures = c.failures;
    f.goal_failure = c.failure;
    EXPECT_EQ(draw_rows(f, 120, 13)[2], c.want);
  }
  const std::vector<std::string> rows = draw_rows(f, 120, 13);
  EXPECT_EQ(rows[3], "plan  done  read it");
  EXPECT_EQ(rows[4], "      now   change it");
  EXPECT_EQ(rows[5], "      next  test it");
  EXPECT_TRUE(draw_rows(f, 40, 1)[2].ends_with("…")) << "a narrow window cuts the goal";
  f.live_state = LiveState::Done;
  EXPECT_EQ(live_rows_above_typing(f), 3 + 3) << "no goal row unless working";
}

TEST(StatusStrip, DropsTheLeastImportantPiecesFirst) {
  LiveFacts f = ready_facts();
  EXPECT_EQ(status_strip_text(f, SIZE_MAX), "ask first · this computer · stub-model · thinking medium · 12.3k of 131k context");
  const std::size_t full = text_display_width(status_strip_text(f, SIZE_MAX));
  EXPECT_EQ(status_strip_text(f, full - 1), "ask first · this computer · stub-model · 12.3k of 131k context");
  EXPECT_EQ(status_strip_text(f, 40), "ask first · 12.3k of 131k context");
  EXPECT_EQ(status_strip_text(f, 5), "ask first") << "a single piece is kept whole";
  f.background_commands = {{"server", "python3 -m http.server 8000 --bind 127.0.0.1"}};
  EXPECT_NE(status_strip_text(f, SIZE_MAX).find("server running: python3 -m http.server …"), std::string::npos);
}

// The used tokens show as thousands with one decimal, the quotient rounded to
// its nearest one-decimal form: a tie on the last tenth goes to the even one.
TEST(StatusStrip, UsedTokensInThousandsWithOneDecimal) {
  LiveFacts f = ready_facts();
  const struct {
    std::uint64_t used;
    const char* shown;
  } cases[] = {{12'345, "12.3k"}, {12'250, "12.2k"}, {12'350, "12.3k"}, {12'360, "12.4k"}, {0, "0.0k"}, {49, "0.0k"},
               {999'940, "999.9k"}, {999'960, "1000.0k"}};
  for (const auto& c : cases) {
    f.context_used = c.used;
    EXPECT_NE(status_strip_text(f, SIZE_MAX).find(std::string(" · ") + c.shown + " of 131k context"), std::string::npos)
        << c.used << ": " << status_strip_text(f, SIZE_MAX);
  }
}

TEST(QueuedHint, NamesTheFirstBindingTheTerminalCanDeliver) {
  LiveFacts f = ready_facts();
  f.extended_keys = true;
  EXPECT_EQ(queued_hint_text(f), "Up takes the last back · ctrl+enter sends now");
  f.extended_keys = false;
  EXPECT_EQ(queued_hint_text(f), "Up takes the last back · ctrl+x ctrl+s sends now");
  f.send_now_bindings = {{KeyChord{KeyCode::Enter, 0, 0, kModCtrl}}};
  EXPECT_EQ(queued_hint_text(f), "Up takes the last back");
}

TEST(StatusWords, WhoWinsAndTheWorkingDetail) {
  LiveFacts f = ready_facts();
  f.live_state = LiveState::Working;
  f.step = 3;
  f.wait_kind = WaitKind::Retry;
  f.wait_ms = 10'000;
  auto text = [](const std::vector<StatusWord>& w) {
    std::string out;
    for (const StatusWord& s : w) out += s.text;
    return out;
  };
  EXPECT_EQ(text(live_status_words(f, 8'999, 200)), "working · step 3 · trying again in 2 s");
  EXPECT_EQ(text(live_status_words(f, 10'000, 200)), "working · step 3 · waiting for the model's first word · 0 s");
  EXPECT_EQ(text(live_status_words(f, 10'000, 40)), "working · waiting for the first word · 0 s");
  f.wait_kind = WaitKind::Activity;
  f.activity_word = "writing";
  f.activity_start_ms = 0;
  EXPECT_EQ(text(live_status_words(f, 12'000, 20)), "working · writing · 12 s") << "the step goes first";
  f.card = card::Command{"make", "", std::nullopt, std::nullopt};
  EXPECT_EQ(text(live_status_words(f, 0, 200)), "waiting for you · step 3 · a command: make");
  f.folder_files_question = true;
  EXPECT_EQ(text(live_status_words(f, 0, 200)), "waiting for you · this folder's own files");
  const struct {
    std::uint64_t ms;
    const char* want;
  } waits[] = {{59'999, " · 59 s"}, {60'000, " · 1 min"}, {61'000, " · 1 min 1 s"}, {3'600'000, " · 60 min"}};
  for (const auto& w : waits) EXPECT_EQ(elapsed_suffix(w.ms, 0), w.want);
  LiveFacts done = ready_facts();
  done.live_state = LiveState::Done;
  done.plan_ready = "the plan";
  EXPECT_EQ(text(live_status_words(done, 0, 200)), "planned · make the changes?");
  done.going_back = GoingBackStage::PutFilesBack;
  done.going_back_message = 4;
  EXPECT_EQ(text(live_status_words(done, 0, 200)), "going back · to before your message 4: put the files back?");
}

// Going back and two attempts, in the status row: the first that applies wins,
// and while the task works the time of its activity follows the words.
TEST(StatusWords, GoingBackAndTwoAttempts) {
  AttemptLine running, finished;
  running.number = 1;
  finished.number = 2;
  finished.has_result = true;
  struct Case {
    std::function<void(LiveFacts&)> set;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {[](LiveFacts& f) { f.going_back = GoingBackStage::KeepOrFork; },
       {{"going back", " \u00b7 keep this task, or fork a new one from there?"}}},
      {[](LiveFacts& f) { f.try_offer = TryOffer{true, 3'000'000, 1'500'000}; },
       {{"two attempts?", " \u00b7 up to 3 credits together, 1.5 each at most"}}},
      {[](LiveFacts& f) { f.try_offer = TryOffer{}; }, {{"two attempts?", " \u00b7 no credits where the task runs"}}},
      {[&](LiveFacts& f) {
         f.attempts = {finished, finished};
         f.attempts_outcome = true;
       },
       {{"two attempts done", " \u00b7 keep one?"}}},
      {[&](LiveFacts& f) { f.attempts = {running, finished}; }, {{"working", " \u00b7 two attempts"}}},
      // Both ended, their outcome not recorded yet: nothing of the attempts shows.
      {[&](LiveFacts& f) { f.attempts = {finished, finished}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    LiveFacts f = ready_facts();
    c.set(f);
    const std::optional<std::vector<StatusWord>> got = attempts_status_words(f);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      EXPECT_EQ(live_status_words(f, 0, 200)[0].text, "ready");
      continue;
    }
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], (StatusWord{(*c.want)[0], ColourKind::TextBold}));
    EXPECT_EQ((*got)[1], (StatusWord{(*c.want)[1], ColourKind::Muted}));
    EXPECT_EQ(live_status_words(f, 5'000, 200), *got) << "no time while the task doesn't work";
    f.live_state = LiveState::Working;
    f.activity_start_ms = 2'000;
    std::vector<StatusWord> timed = *got;
    timed.push_back({" \u00b7 3 s", ColourKind::Muted});
    EXPECT_EQ(live_status_words(f, 5'000, 200), timed);
  }
}

// The waiting question of a finished task, in the status row: its words and
// kinds case by case, and that the status row shows it as it stands.
TEST(StatusWords, TheWaitingQuestionLine) {
  using PR = FinishOffer::PullRequest;
  auto offer = [](std::optional<std::size_t> checks, bool charges, std::uint64_t each, std::uint64_t all,
                  std::optional<PR> pr) {
    FinishOffer o;
    o.checks_waiting = checks;
    o.place_charges = charges;
    o.check_max_micros = each;
    o.all_max_micros = all;
    o.pull_request = std::move(pr);
    return o;
  };
  struct Case {
    FinishOffer offer;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {offer(1, true, 0, 1'500'000, std::nullopt), {{"checks?", " \u00b7 1 check \u00b7 up to 1.5 credits"}}},
      {offer(3, true, 250'000, 750'000, std::nullopt),
       {{"checks?", " \u00b7 3 checks \u00b7 up to 0.25 credits each, 0.75 in all"}}},
      {offer(2, false, 250'000, 750'000, std::nullopt),
       {{"checks?", " \u00b7 2 checks \u00b7 no credits where the task runs"}}},
      // An empty list of checks still waits, and hides the pull request.
      {offer(0, false, 0, 0, PR{"fix-login", std::nullopt}),
       {{"checks?", " \u00b7 0 checks \u00b7 no credits where the task runs"}}},
      {offer(1234, true, 1, 1234, std::nullopt),
       {{"checks?", " \u00b7 1234 checks \u00b7 up to 0.000001 credits each, 0.001234 in all"}}},
      {offer(std::nullopt, true, 0, 0, PR{"fix-login", std::nullopt}), {{"pull request?", " \u00b7 fix-login no remote"}}},
      {offer(std::nullopt, true, 0, 0, PR{"fix", "origin/main"}), {{"pull request?", " \u00b7 fix to origin/main"}}},
      {FinishOffer{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<StatusWord>> got = waiting_question_line(c.offer);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, (std::vector<StatusWord>{{c.want->first, ColourKind::TextBold}, {c.want->second, ColourKind::Muted}}));
    LiveFacts f = ready_facts();
    f.live_state = LiveState::Done;
    f.finish_offer = c.offer;
    EXPECT_EQ(live_status_words(f, 0, 200), *got);
  }
}

// What a waiting card is about, as the status words and the title say it: an
// install outside names the manager whose script runs.
TEST(StatusWords, AWaitingOutsideRunNamesItsScript) {
  namespace card = agent::runner::card;
  card::Outside script;
  script.command = "npm install esbuild";
  script.package = "npm";
  card::Outside plain;
  plain.command = "make deploy";
  EXPECT_EQ(pending_card_words(script), "npm's script, outside the sandbox");
  EXPECT_EQ(pending_card_words(plain), "make deploy, outside the sandbox");
  // The program named is the command's own first word, not the manager's kind.
  card::Outside through_python;
  through_python.command = "python3\t-m pip install requests";
  through_python.package = "pip";
  EXPECT_EQ(pending_card_words(through_python), "python3's script, outside the sandbox");
}

// A finished turn's hop lasts its own tick; the loop that wakes late, past the
// tick after it, still lands the mascot, and an idle mascot stays still.
TEST(LiveViewMoves, TheHopLandsHoweverLateTheLoopWakesAndNothingElseMovesWhenIdle) {
  LiveFacts done = ready_facts();
  done.live_state = LiveState::Done;
  done.finished_tick = 40;
  LiveFacts working = ready_facts();
  working.live_state = LiveState::Working;
  struct Case {
    const LiveFacts* f;
    bool motion;
    std::uint64_t tick, last_tick, drawn_tick;
    bool moves;
  };
  const Case cases[] = {
      {&done, true, 40, 40, 40, false},   // the hop's own tick: it is on the screen already
      {&done, true, 41, 40, 40, true},    // the next tick lands it
      {&done, true, 45, 40, 40, true},    // a loop woken ticks late lands it too
      {&done, true, 46, 45, 45, false},   // landed: nothing moves any more
      {&done, false, 45, 40, 40, false},  // without motion there is no hop
      {&working, true, 7, 6, 6, true},
      {&working, true, 7, 7, 7, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(live_view_moves(*c.f, c.motion, c.tick, c.last_tick, c.drawn_tick), c.moves)
        << c.tick << " " << c.last_tick << " " << c.drawn_tick;
  LiveFacts dormant = ready_facts();
  dormant.finished_tick = 40;
  EXPECT_FALSE(live_view_moves(dormant, true, 41, 40, 40));
}

}  // namespace
}  // namespace tovrin::tui
