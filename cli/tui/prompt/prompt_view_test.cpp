// The prompt view: its words, keys, comparison with the last step, the screen
// and the plain-line card.
#include "cli/tui/prompt/prompt_view.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

KeyEvent pk(char32_t c, std::uint8_t mods = 0) { return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press}; }
KeyEvent pk(KeyCode code) { return KeyEvent{code, 0, 0, 0, KeyKind::Press}; }

PromptViewPart ppart(std::string kind, std::string text, std::uint64_t tokens, std::optional<std::uint32_t> step = {}) {
  PromptViewPart p;
  p.kind = std::move(kind);
  p.text = std::move(text);
  p.tokens = tokens;
  p.step = step;
  p.content = "content of " + p.text;
  return p;
}

NextMessagePreview psnap() {
  NextMessagePreview s;
  s.parts.push_back(ppart("instructions", "tovrin code's instructions", 900));
  s.parts.push_back(ppart("tools", "the tools", 1200));
  s.parts.back().content = R"({"b":[1,2],"a":"x"})";
  PromptViewPart result = ppart("result", "read docs/plan.txt", 1234, 3);
  result.id = "call_3";
  s.parts.push_back(result);
  PromptViewPart pinned = ppart("pinned", "src/main.rs", 40);
  pinned.path = "src/main.rs";
  s.parts.push_back(pinned);
  PromptViewPart added = ppart("attached", "notes.md", 12);
  added.path = "notes.md";
  added.added = added.in_next_message = true;
  s.parts.push_back(added);
  s.gone.push_back(GonePart{"map", "the project's map", std::nullopt, 300});
  s.added_files = {"notes.md"};
  s.window = 32000;
  s.tokens = 3386;
  s.next_step = 4;
  return s;
}

TEST(PromptWords, KindsGroupsAndShortCounts) {
  EXPECT_EQ(prompt_part_group("outline").shown, "map");
  EXPECT_EQ(prompt_part_group("outline").group, "the project's");
  EXPECT_EQ(prompt_part_group("outline").colour, ColourKind::Bright);
  EXPECT_EQ(prompt_part_group("card").shown, "memories");
  EXPECT_EQ(prompt_part_group("Pinned").shown, "tovrin code");
  EXPECT_EQ(prompt_part_group("Pinned").glyph, "\u2592");
  EXPECT_EQ(prompt_part_group("rozadu").group, "added by tovrin code");
  const std::pair<std::uint64_t, std::string> counts[] = {{0, "0"},        {999, "999"},       {1000, "1.0k"},
                                                          {1049, "1.0k"},  {1250, "1.2k"},     {1350, "1.4k"},
                                                          {12345, "12.3k"}, {999999, "1000.0k"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(tokens_short_text(n), text) << n;
  EXPECT_EQ(prompt_change_line(PromptCompare{7, 0, 0}), "+0 new since step 7 \u00b7 \u22120 out");
  EXPECT_EQ(prompt_change_line(std::nullopt), "nothing came before it to compare with");
}

TEST(PromptWords, PartLineAndCostLine) {
  const PromptViewPart part = ppart("result", "docs/plan.txt", 1234, 3);
  EXPECT_EQ(prompt_part_line(2, part), "step 3's result: docs/plan.txt \u00b7 1,234 tokens \u00b7 0.0025 credits");
  EXPECT_EQ(prompt_part_line(std::nullopt, ppart("result", "docs/plan.txt", 1234)),
            "result: docs/plan.txt \u00b7 1,234 tokens");
  EXPECT_THAT(prompt_part_line(2, ppart("yours", "hi", 0)), ::testing::EndsWith(" \u00b7 0 credits"));
  NextMessagePreview free;
  EXPECT_THAT(testing::texts({prompt_view_cost_spans(free)}),
            ElementsAre("where it runs: tovrin charges nothing there"));
  NextMessagePreview priced;
  priced.price = 2;
  priced.tokens = 150000;
  const SpanLine spans = prompt_view_cost_spans(priced);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].text, "where it runs, reading it costs about ");
  EXPECT_EQ(spans[1].text, "0.3\u00a0credits");
  EXPECT_EQ(spans[1].kind, ColourKind::Amber);
  EXPECT_EQ(spans[2].text, ", at 2 credits a million tokens read");
  // The words around the amount are in the secondary colour of the sentence's other words, not the faint one.
  EXPECT_EQ(spans[0].kind, ColourKind::Muted);
  EXPECT_EQ(spans[2].kind, ColourKind::Muted);
  EXPECT_EQ(prompt_view_cost_spans(free).front().kind, ColourKind::Muted);
  // A part's kind is named by the look table, and a kind it doesn't know by "tovrin code".
  const std::pair<std::string, std::string> names[] = {
      {"card", "memories:"}, {"rozadu", "tovrin code:"}, {"context", "date and git:"}, {"schema", "answer form:"},
      {"outline", "map:"},   {"yours", "you:"},          {"notes", "rules:"},         {"summary", "summary:"}};
  for (const auto& [kind, start] : names)
    EXPECT_THAT(prompt_part_line(std::nullopt, ppart(kind, "x", 1)), ::testing::StartsWith(start)) << kind;
}

TEST(PromptWords, ReadingLinesLayOutJsonAndTabsAndDropControls) {
  PromptViewPart tools = ppart("tools", "the tools", 1);
  tools.content = R"({"b":[1],"a":"x"})";
  EXPECT_EQ(prompt_part_reading_lines(tools),
            "(laid out for reading: the model reads it on one line)\n\n{\n  \"b\": [\n    1\n  ],\n  \"a\": \"x\"\n}");
  tools.content = "{not json";
  EXPECT_EQ(prompt_part_reading_lines(tools), "{not json");
  PromptViewPart text = ppart("result", "r", 1);
  text.content = "a\tb\nabcd\tx\x1b[31m\xff";
  EXPECT_EQ(prompt_part_reading_lines(text), "a   b\nabcd    x[31m\ufffd");
}

TEST(PromptViewKeys, AnEmptyViewStaysOnItsFirstRow) {
  PromptViewState v = prompt_view_open(NextMessagePreview{}, {}, std::nullopt);
  for (KeyEvent key : {pk(KeyCode::Up), pk(KeyCode::Down), pk(KeyCode::End), pk(KeyCode::PageDown)}) {
    EXPECT_EQ(prompt_view_key(v, key).kind, PromptActionKind::Stay);
    EXPECT_EQ(v.selected, 0u);
  }
  (void)prompt_view_key(v, pk(KeyCode::Enter));
  EXPECT_EQ(v.notice, "the next step doesn't read that part: it's gone");
}

TEST(PromptViewKeys, DropAndReadRefuseGonePartsAndOtherKinds) {
  PromptViewState v = prompt_view_open(psnap(), {}, 99);
  EXPECT_EQ(v.selected, 5u);  // kept to the last row, the gone part
  (void)prompt_view_key(v, pk('x'));
  EXPECT_EQ(v.notice, "that part is gone already: the next step doesn't read it");
  (void)prompt_view_key(v, pk(KeyCode::Enter));
  EXPECT_EQ(v.notice, "the next step doesn't read that part: it's gone");
  const std::pair<std::size_t, std::string> refusals[] = {
      {0, "only a result can be dropped; the rest is what the task stands on"},
      {3, "p unpins a file"},
      {4, "a takes a file you added back out"},
  };
  for (const auto& [row, words] : refusals) {
    v.selected = row;
    EXPECT_EQ(prompt_view_key(v, pk('x')).kind, PromptActionKind::Stay);
    EXPECT_EQ(v.notice, words);
  }
  v.selected = 2;
  EXPECT_EQ(prompt_view_key(v, pk('x')), (PromptAction{PromptActionKind::DropPart, "call_3"}));
  // Until the new picture comes, the changes wait.
  for (char32_t c : {U'x', U'p', U'a', U'm'}) {
    (void)prompt_view_key(v, pk(c));
    EXPECT_EQ(v.notice, "a moment: the last change is on its way") << static_cast<char>(c);
  }
  prompt_view_replace_snapshot(v, psnap(), "step 3's result is out", false);
  EXPECT_FALSE(v.change_pending);
  EXPECT_EQ(v.selected, 2u);
  EXPECT_EQ(v.notice, "step 3's result is out");
}

// A new picture keeps the chosen part where it went: by its label, step and
// kind, else by its label and step (a dropped result comes back "cleared"),
// else the row number stays, kept to the last row.
TEST(PromptViewKeys, ANewPictureKeepsTheChosenPart) {
  struct Case {
    const char* name;
    std::size_t chosen;
    std::function<void(NextMessagePreview&)> change;
    std::size_t expected;
  };
  const auto summary_first = [](NextMessagePreview& s) {
    s.parts.insert(s.parts.begin() + 1, ppart("summary", "steps 1 to 2, summarised", 80));
  };
  const Case cases[] = {
      {"moved down by a part before it", 2, summary_first, 3},
      {"cleared and moved down", 2,
       [&](NextMessagePreview& s) {
         s.parts[2].kind = "cleared";
         summary_first(s);
       },
       3},
      {"the same label from another step is another part", 2,
       [](NextMessagePreview& s) {
         s.parts[2].step = 5;
         s.parts.insert(s.parts.begin(), ppart("summary", "x", 1));
       },
       2},
      {"gone: the row number stays, kept to the last", 4,
       [](NextMessagePreview& s) {
         s.parts.resize(2);
         s.gone.clear();
       },
       1},
  };
  for (const Case& c : cases) {
    PromptViewState v = prompt_view_open(psnap(), {}, std::nullopt);
    v.selected = c.chosen;
    NextMessagePreview next = psnap();
    c.change(next);
    prompt_view_replace_snapshot(v, std::move(next), std::nullopt, false);
    EXPECT_EQ(v.selected, c.expected) << c.name;
  }
}

// The mouse over the list as it is drawn: the wheel moves three rows, a click
// puts the help away first, then chooses a part, and drops the chosen one;
// the line for a file's name, open, does not stop a click.
TEST(PromptViewMouse, TheWheelMovesThreeRowsAndAClickChoosesThenDrops) {
  PromptViewState v = prompt_view_open(psnap(), {}, std::nullopt);
  Buffer buf(Rect{0, 0, 100, 30});
  prompt_view_screen_draw(v, buf, Theme{});
  const MouseEvent down{MouseKind::ScrollDown, MouseButton::None, 5, 5, 0};
  const MouseEvent up{MouseKind::ScrollUp, MouseButton::None, 5, 5, 0};
  EXPECT_EQ(prompt_view_mouse(v, down).kind, PromptActionKind::Stay);
  EXPECT_EQ(v.selected, 3u);
  (void)prompt_view_mouse(v, down);
  EXPECT_EQ(v.selected, 5u) << "kept to the last row";
  (void)prompt_view_mouse(v, up);
  EXPECT_EQ(v.selected, 2u);
  (void)prompt_view_mouse(v, up);
  EXPECT_EQ(v.selected, 0u);
  // The screen row of the result part (part 2), as the list was drawn.
  const std::vector<PromptRow> rows = prompt_view_rows(v, 80);
  std::optional<std::uint16_t> row;
  for (std::size_t i = v.scroll; i < rows.size(); ++i)
    if (rows[i].part == 2u) row = static_cast<std::uint16_t>(v.list_top + (i - v.scroll));
  ASSERT_TRUE(row);
  const MouseEvent click{MouseKind::Down, MouseButton::Left, 2, *row, 0};
  v.keys_shown = true;
  EXPECT_EQ(prompt_view_mouse(v, click).kind, PromptActionKind::Stay);
  EXPECT_FALSE(v.keys_shown);
  EXPECT_EQ(v.selected, 0u) << "the click that hid the help chose nothing";
  EXPECT_EQ(prompt_view_mouse(v, click).kind, PromptActionKind::Stay);
  EXPECT_EQ(v.selected, 2u);
  EXPECT_EQ(prompt_view_mouse(v, click), (PromptAction{PromptActionKind::DropPart, "call_3"}));
  // With the line for a file's name open, a click still chooses a part, and the name stays.
  v.change_pending = false;
  v.selected = 0;
  (void)prompt_view_key(v, pk('a'));
  ASSERT_TRUE(v.input);
  (void)prompt_view_key(v, pk('n'));
  EXPECT_EQ(prompt_view_mouse(v, click).kind, PromptActionKind::Stay);
  EXPECT_EQ(v.selected, 2u);
  EXPECT_EQ(v.input, "n");
}

TEST(PromptViewKeys, PinUnpinAddAndRemove) {
  PromptViewState v = prompt_view_open(psnap(), {"src/main.rs", "src/lib.rs", "notes.md"}, 4);
  EXPECT_EQ(prompt_view_key(v, pk('p')), (PromptAction{PromptActionKind::Unpin, "src/main.rs"}));
  prompt_view_replace_snapshot(v, psnap(), std::nullopt, false);
  v.selected = 4;
  (void)prompt_view_key(v, pk('a'));
  EXPECT_EQ(v.input, "notes.md");
  EXPECT_EQ(prompt_view_key(v, pk(KeyCode::Enter)), (PromptAction{PromptActionKind::Remove, "notes.md"}));
  prompt_view_replace_snapshot(v, psnap(), std::nullopt, false);
  v.selected = 0;
  (void)prompt_view_key(v, pk('p'));
  EXPECT_TRUE(v.input_pins);
  (void)prompt_view_key(v, pk(KeyCode::Enter));
  EXPECT_EQ(v.notice, "name a file in the project");
  for (char32_t c : {U's', U'r', U'c', U'/'}) (void)prompt_view_key(v, pk(c));
  (void)prompt_view_key(v, pk(KeyCode::Tab));
  EXPECT_EQ(v.input, "src/");  // two names that share nothing more
  (void)prompt_view_key(v, pk('m'));
  (void)prompt_view_key(v, pk(KeyCode::Tab));
  EXPECT_EQ(v.input, "src/main.rs");
  (void)prompt_view_key(v, pk('x'));
  (void)prompt_view_key(v, pk(KeyCode::Tab));
  EXPECT_EQ(v.notice, "no file here starts src/main.rsx");
  (void)prompt_view_key(v, pk(KeyCode::Backspace));
  EXPECT_EQ(prompt_view_key(v, pk(KeyCode::Enter)), (PromptAction{PromptActionKind::Pin, "src/main.rs"}));
}

TEST(PromptViewKeys, TypingKeepsQAndEscOnlyStopsIt) {
  PromptViewState v = prompt_view_open(psnap(), {}, 1);
  (void)prompt_view_key(v, pk('a'));
  EXPECT_EQ(prompt_view_key(v, pk('q')).kind, PromptActionKind::Stay);
  EXPECT_EQ(v.input, "q");
  EXPECT_EQ(prompt_view_key(v, pk(KeyCode::Esc)).kind, PromptActionKind::Stay);
  EXPECT_FALSE(v.input);
  EXPECT_EQ(prompt_view_key(v, pk('q')).kind, PromptActionKind::Close);
}

TEST(PromptViewKeys, AReadingClosesByItsKeysAndQClosesTheView) {
  for (KeyEvent back : {pk(KeyCode::Esc), pk(KeyCode::Enter), pk(KeyCode::Backspace), pk(KeyCode::Left), pk('h')}) {
    PromptViewState v = prompt_view_open(psnap(), {}, 3);
    (void)prompt_view_key(v, pk(KeyCode::Enter));
    ASSERT_TRUE(v.reading);
    EXPECT_EQ(v.reading->title, "step 3's result: read docs/plan.txt \u00b7 1,234 tokens");
    EXPECT_EQ(prompt_view_key(v, back).kind, PromptActionKind::Stay);
    EXPECT_FALSE(v.reading);
  }
  PromptViewState v = prompt_view_open(psnap(), {}, 1);
  (void)prompt_view_key(v, pk('w'));
  ASSERT_TRUE(v.reading);
  EXPECT_EQ(v.reading->title, "step 4, whole: about 3,386 tokens, as the model will read it");
  EXPECT_THAT(v.reading->body, HasSubstr("\u2500\u2500 step 3's result \u00b7 read docs/plan.txt \u00b7 1,234 tokens\n"));
  EXPECT_EQ(prompt_view_key(v, pk('q')).kind, PromptActionKind::Close);
}

TEST(PromptViewKeys, TheMapGoesInOrOut) {
  NextMessagePreview s = psnap();
  s.map_state = 2;
  PromptViewState v = prompt_view_open(s, {}, std::nullopt);
  EXPECT_EQ(prompt_view_key(v, pk('m')), (PromptAction{PromptActionKind::Map, "", true}));
  s.map_state = 1;
  prompt_view_replace_snapshot(v, s, std::nullopt, false);
  EXPECT_EQ(prompt_view_key(v, pk('m')), (PromptAction{PromptActionKind::Map, "", false}));
}

TEST(PromptCompareParts, MatchesClaimsAndDrops) {
  PromptViewPart cleared = ppart("cleared", "read big.txt", 40, 2);
  const std::vector<PromptViewPart> next{ppart("tools", "t", 10), ppart("tools", "t", 10), cleared,
                                         ppart("pinned", "a.rs", 50)};
  const std::vector<GonePart> last{{"tools", "t", std::nullopt, 10},
                                         {"result", "read big.txt", 2, 900},
                                         {"pinned", "a.rs", std::nullopt, 30},
                                         {"map", "the map", std::nullopt, 200}};
  const PromptChanges c = prompt_parts_compare(next, last);
  EXPECT_THAT(c.states, ElementsAre(2, 0, 1, 2));
  EXPECT_THAT(c.gone, ElementsAre(3));
  EXPECT_EQ(c.dropped, 860u + 200u);
  EXPECT_TRUE(prompt_parts_compare(next, {}).gone.empty());
}

// A part is as it was only with the same text: a pinned file whose content
// changed since the last step is new to the model, and still accounts for its
// old part (nothing gone); one read again unchanged is as it was.
TEST(PromptCompareParts, APinnedFileWhoseContentChangedIsNoLongerAsItWas) {
  struct Case {
    std::optional<std::string> now, then;
    std::uint8_t state;
  };
  for (const Case& c : {Case{"k2", "k1", 0}, Case{"k1", "k1", 2}, Case{std::nullopt, "k1", 0}}) {
    PromptViewPart pinned = ppart("pinned", "a.rs", 50);
    pinned.content_key = c.now;
    const PromptChanges got =
        prompt_parts_compare({pinned}, {GonePart{"pinned", "a.rs", std::nullopt, 30, c.then}});
    EXPECT_THAT(got.states, ElementsAre(c.state)) << c.now.value_or("(none)");
    EXPECT_TRUE(got.gone.empty());
    EXPECT_EQ(got.dropped, 0u);
  }
}

TEST(PromptScreen, SmallWindowsSplitAndKeysLine) {
  PromptViewState v = prompt_view_open(psnap(), {}, 1);
  Buffer tiny(Rect{0, 0, 39, 20});
  prompt_view_screen_draw(v, tiny, Theme{});
  EXPECT_EQ(testing::buffer_rows(tiny)[0], "the prompt view needs a larger window");
  EXPECT_EQ(testing::buffer_rows(tiny)[1], "");

  Buffer wide(Rect{0, 0, 120, 30});
  prompt_view_screen_draw(v, wide, Theme{});
  EXPECT_TRUE(v.split);
  EXPECT_EQ(v.list_split, 80);
  EXPECT_EQ(wide.at(80, v.list_top)->symbol, "\u2502");
  const std::vector<std::string> rows = testing::buffer_rows(wide);
  EXPECT_THAT(rows[0], HasSubstr("the prompt view \u00b7 step 4"));
  EXPECT_THAT(rows[0], ::testing::EndsWith("3.4k of 32.0k context \u00b7 free"));
  EXPECT_THAT(rows[29], HasSubstr("x drop \u00b7 p pin \u00b7 a add \u00b7 m map off"));
  bool heading = false;
  for (const std::string& row : rows) heading = heading || row.find("PINNED: READ AGAIN AT EACH STEP") != std::string::npos;
  EXPECT_TRUE(heading);

  Buffer narrow(Rect{0, 0, 119, 30});
  prompt_view_screen_draw(v, narrow, Theme{});
  EXPECT_FALSE(v.split);

  // Without a price, one of the person's servers charges no credits; anything else is free.
  const struct {
    std::optional<std::string> place;
    std::string_view word;
  } places[] = {{"your server", "no credits"}, {"your server box", "no credits"}, {"your server  ", "free"},
                {"this computer", "free"},     {std::nullopt, "free"}};
  for (const auto& c : places) {
    NextMessagePreview s = psnap();
    s.place = c.place;
    PromptViewState at = prompt_view_open(s, {}, 1);
    Buffer b(Rect{0, 0, 100, 30});
    prompt_view_screen_draw(at, b, Theme{});
    EXPECT_THAT(testing::buffer_rows(b)[0], ::testing::EndsWith(std::string("context \u00b7 ") + std::string(c.word)))
        << c.place.value_or("(none)");
  }
}

// At the smallest window the sentence and the legend take every row above the
// status row, so the list has none: the chosen row counts as shown, and the
// rows past it are the ones below.
TEST(PromptScreen, AListWithNoRowsCountsTheRowsPastTheChosenOne) {
  PromptViewState v = prompt_view_open(psnap(), {}, 1);
  v.selected = 0;
  v.scroll = 0;
  Buffer small(Rect{0, 0, 40, 12});
  prompt_view_screen_draw(v, small, Theme{});
  ASSERT_EQ(v.list_rows, 0);
  const std::size_t n = prompt_view_rows(v, 36).size();
  EXPECT_EQ(v.scroll, 1u);
  EXPECT_THAT(testing::buffer_rows(small)[v.list_top], HasSubstr(fmt::format("{} more below", n - 1)));
}

TEST(PromptScreen, RowsShowTheCostOfEachPart) {
  NextMessagePreview s;
  s.price = 2;
  PromptViewPart you = ppart("yours", "hello", 1234);
  s.parts.push_back(you);
  PromptViewState v = prompt_view_open(s, {}, std::nullopt);
  const std::vector<PromptRow> rows = prompt_view_rows(v, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(spans_joined_text(rows[0].spans), "  \u2588 you            1.2k 0.002468 credits  hello");
}

TEST(PromptCardLines, TheOverviewAndOnePart) {
  NextMessagePreview s;
  s.parts.push_back(ppart("yours", "hello", 1234));
  s.window = 32000;
  s.tokens = 1234;
  const PromptCard card = prompt_overview_card(s);
  EXPECT_EQ(card.title, "step 1 will send about 1,234 tokens, of the 32,000 it may hold");
  ASSERT_GE(card.lines.size(), 4u);
  EXPECT_EQ(card.lines[0].first, "where it runs: tovrin charges nothing there");
  EXPECT_EQ(card.lines[2], (std::pair<std::string, bool>{"  1   you           1,234  hello", false}));
  s.price = 2;
  EXPECT_EQ(prompt_overview_card(s).lines[2].first, "  1   you           1,234  0.002468 credits  hello");
  EXPECT_FALSE(prompt_part_card(s, 0));
  EXPECT_FALSE(prompt_part_card(s, 2));
  const std::optional<PromptCard> one = prompt_part_card(s, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "part 1, you: hello, 1,234 tokens");
  EXPECT_THAT(one->lines, ElementsAre(std::pair<std::string, bool>{"content of hello", false}));
}

}  // namespace
}  // namespace tovrin::tui
