// The rows of one chat exchange and the chat screen drawn from them.
#include <gtest/gtest.h>

#include "cli/app/home/chat_rows.hpp"
#include "cli/app/home/chat_screen.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::app::home {
namespace {

std::string row_text(const ChatRow& r) { return tui::spans_joined_text(r.line); }

std::vector<std::string> texts(const ChatExchangeRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows.rows) out.push_back(row_text(r));
  return out;
}

ChatExchange answered(std::string answer) {
  ChatExchange m;
  m.question = "q";
  m.answer = std::move(answer);
  m.routed = ChatRouted{"oak", 1};
  m.finished = true;
  m.settled = ChatSettled{.job = 1, .entry = 42, .read = 1200, .written = 30, .charged = 1500};
  return m;
}

std::string code_of(std::size_t lines) {
  std::string s = "```py\n";
  for (std::size_t i = 1; i <= lines; ++i) s += "x" + std::to_string(i) + "\n";
  return s + "```\n";
}

ChatExchangeRows rows_of(const ChatExchange& m, std::size_t& counter, const std::set<BlockKey>* toggled = nullptr,
                         ChatLayout layout = {60, 2, 14, false, false}) {
  ChatRowsContext c;
  c.exchanges = 1;
  c.toggled = toggled;
  return chat_exchange_rows(c, 0, m, layout, 0, false, counter);
}

TEST(ChatRows, CodeBlocksOpenUpToEightLinesAndFoldFromNine) {
  struct Case {
    std::size_t lines;
    bool toggled;
    std::string first_body, last_body;
  };
  const std::vector<Case> cases = {
      {8, false, "1 x1", "8 x8"},             // open, numbered, gutter 2
      {9, false, "  x1", "  … 7 more lines"},  // folded: two lines, then the rest counted
      {3, true, "  x1", "  … 1 more line"},    // folded by the person
      {1, false, "  x1", "  x1"},              // one line is never numbered
  };
  for (const Case& c : cases) {
    std::size_t counter = 0;
    std::set<BlockKey> toggled;
    if (c.toggled) toggled.insert({0, 0});
    const auto rows = rows_of(answered(code_of(c.lines)), counter, &toggled);
    std::vector<std::string> band;
    for (const auto& r : rows.rows)
      if (r.kind == ChatRowKind::Band || r.kind == ChatRowKind::BandClick) band.push_back(row_text(r));
    ASSERT_FALSE(band.empty()) << c.lines;
    EXPECT_EQ(band.front(), c.first_body) << c.lines;
    EXPECT_EQ(band.back(), c.last_body) << c.lines;
  }
}

TEST(ChatRows, AHundredLinesTakeAFourColumnGutter) {
  std::size_t counter = 0;
  std::set<BlockKey> toggled{{0, 0}};
  const auto rows = rows_of(answered(code_of(100)), counter, &toggled);
  std::vector<std::string> band;
  for (const auto& r : rows.rows)
    if (r.kind == ChatRowKind::Band) band.push_back(row_text(r));
  EXPECT_EQ(band.front(), "  1 x1");
  EXPECT_EQ(band.back(), "100 x100");
}

TEST(ChatRows, MermaidBlocksAreDrawnFlippedToTheirSourceOrRefusedWithTheReason) {
  const std::string flow = "```mermaid\ngraph TD\nA[Start] --> B{Ready?}\nB -->|yes| C([Done])\nB -.->|no| A\n```\n";
  auto band_of = [](const ChatExchangeRows& rows) {
    std::vector<std::string> band;
    for (const auto& r : rows.rows)
      if (r.kind == ChatRowKind::Band || r.kind == ChatRowKind::BandClick) band.push_back(row_text(r));
    return band;
  };
  auto header_of = [](const ChatExchangeRows& rows) {
    for (const auto& r : rows.rows)
      if (r.kind == ChatRowKind::Header) return row_text(r);
    return std::string();
  };
  std::size_t counter = 0;
  // Drawn at the text width less four: 29 columns hold the 25 the drawing needs.
  auto rows = rows_of(answered(flow), counter, nullptr, {29, 2, 14, false, false});
  EXPECT_TRUE(header_of(rows).starts_with("▸ mermaid · a diagram")) << header_of(rows);
  auto band = band_of(rows);
  ASSERT_EQ(band.size(), 19u);
  EXPECT_EQ(band[0], "  ┌──────────┐");
  EXPECT_EQ(band[11], "  │          ├─┄no┄┄┄┄┄┄╪┄┘");
  // The same at 28 columns is too wide: the source, open, under the reason.
  rows = rows_of(answered(flow), counter, nullptr, {28, 2, 14, false, false});
  EXPECT_TRUE(header_of(rows).starts_with("▾ mermaid · 4 lines")) << header_of(rows);
  band = band_of(rows);
  ASSERT_GE(band.size(), 3u);
  EXPECT_EQ(band[0], "  This diagram is too wide");  // wrapped to the text width less four
  EXPECT_TRUE(band.back().ends_with("B -.->|no| A")) << band.back();
  // Flipped by the person: the source of a drawn diagram.
  std::set<BlockKey> toggled{{0, 0}};
  rows = rows_of(answered(flow), counter, &toggled, {60, 2, 14, false, false});
  EXPECT_TRUE(header_of(rows).starts_with("▾ mermaid · 4 lines")) << header_of(rows);
  EXPECT_EQ(band_of(rows).front(), "1 graph TD");
  // Not closed yet while the answer streams: plain code.
  ChatExchange streaming = answered("```mermaid\ngraph TD\nA");
  streaming.finished = false;
  rows = rows_of(streaming, counter, nullptr, {60, 2, 14, false, false});
  EXPECT_EQ(header_of(rows).find("a diagram"), std::string::npos) << header_of(rows);
}

TEST(ChatRows, ABlockBeingWrittenShowsItsTailWithoutAHint) {
  ChatExchange m;
  m.question = "q";
  m.routed = ChatRouted{"oak", 1};
  m.answer = code_of(10);
  m.answer.erase(m.answer.rfind("```"));  // not closed yet
  std::size_t counter = 0;
  const auto all = texts(rows_of(m, counter));
  const auto header = std::find_if(all.begin(), all.end(), [](const std::string& t) { return t.starts_with("▸ "); });
  ASSERT_NE(header, all.end());
  EXPECT_EQ(*header, "▸ py · writing, 10 lines so far");
  EXPECT_EQ(*(header + 1), "  … 8 lines above");
  EXPECT_EQ(*(header + 2), "  x9");
  EXPECT_EQ(*(header + 3), "  x10");
}

TEST(ChatRows, TheCursorFollowsTheAnswersLastWordsPastTrailingWhiteSpace) {
  // Any white space at the answer's end is trimmed before its rows are made,
  // so the cursor stands right after the last words written.
  for (const std::string tail : {"\n\n", " \t", "\n\v", "\n\f", "\n\u00a0", "\n\u3000", "\u2028"}) {
    ChatExchange m;
    m.question = "q";
    m.routed = ChatRouted{"oak", 1};
    m.answer = "hello" + tail;
    std::size_t counter = 0;
    const auto all = texts(rows_of(m, counter));
    const auto cursor =
        std::find_if(all.begin(), all.end(), [](const std::string& t) { return t.find("\u258d") != std::string::npos; });
    ASSERT_NE(cursor, all.end()) << ::testing::PrintToString(tail);
    EXPECT_EQ(*cursor, "hello\u258d") << ::testing::PrintToString(tail);
  }
}

TEST(ChatRows, BlockNumbersGoOnAcrossExchanges) {
  std::size_t counter = 0;
  rows_of(answered(code_of(2)), counter);
  const auto second = texts(rows_of(answered(code_of(2) + "\ntext\n\n" + code_of(2)), counter));
  EXPECT_EQ(counter, 3u);
  int found = 0;
  for (const auto& t : second) {
    if (t.ends_with("/copy 2")) ++found;
    if (t.ends_with("/copy 3")) ++found;
  }
  EXPECT_EQ(found, 2);
}

TEST(ChatRows, ASettledAnswerSaysItsCostTokensAndEntry) {
  std::size_t counter = 0;
  ChatExchange m = answered("Hello");
  m.settled->termination = "max_tokens";
  const ChatLayout wide_text{120, 2, 14, false, false};
  const auto all = texts(rows_of(m, counter, nullptr, wide_text));
  const std::string nb = "\u00A0";
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "public network · 0.0015" + nb + "credits · 1,200" + nb + "read, 30" + nb + "written · entry" +
                          nb + "42 · ended: max tokens"),
            all.end());
  m.settled->entry = 0;  // no entry is shown for 0
  m.settled->termination = "complete";
  const auto none = texts(rows_of(m, counter, nullptr, wide_text));
  EXPECT_NE(std::find(none.begin(), none.end(),
                      "public network · 0.0015" + nb + "credits · 1,200" + nb + "read, 30" + nb + "written"),
            none.end());
}

TEST(ChatRows, TheThinkingNoteCountsItsTokens) {
  struct Case {
    std::uint64_t settled, live;
    std::string note;
  };
  for (const Case& c : {Case{1, 0, "+ thinking, 1 token (tab shows it)"}, Case{0, 2, "+ thinking, 2 tokens (tab shows it)"},
                        Case{0, 0, "+ thinking (tab shows it)"}}) {
    std::size_t counter = 0;
    ChatExchange m = answered("x");
    m.thinking = "hmm";
    m.settled->thinking = c.settled;
    if (c.live) m.counted = ChatCounted{0, 0, c.live, 0};
    const auto all = texts(rows_of(m, counter));
    EXPECT_NE(std::find(all.begin(), all.end(), c.note), all.end()) << c.note;
  }
}

TEST(ChatRows, NarrowScreensPutLabelsAbove) {
  std::size_t counter = 0;
  ChatExchange m = answered("fine");
  m.question = "one\ntwo\nthree";
  const auto rows = rows_of(m, counter, nullptr, ChatLayout{30, 2, 4, false, true});
  ASSERT_GE(rows.rows.size(), 6u);
  EXPECT_EQ(tui::spans_joined_text(rows.rows[0].label), "you");
  EXPECT_EQ(row_text(rows.rows[1]), "one");
  EXPECT_TRUE(rows.rows[1].label.empty());
  EXPECT_EQ(rows.rows[4].kind, ChatRowKind::Blank);
  EXPECT_EQ(tui::spans_joined_text(rows.rows[5].label), "another computer");
}

TEST(ChatRows, TheComputersWordsGoBesideTheAnswerOnlyWhenTheColumnHoldsThem) {
  // "another computer" is 16 characters: beside the answer it needs a column of 18.
  struct Case {
    std::size_t label_start, label_end;
    bool facts_beside;
    bool own_row;
  };
  const Case cases[] = {{2, 19, false, true}, {2, 20, false, false}, {2, 4, true, false}, {20, 2, false, true}};
  for (const Case& c : cases) {
    std::size_t counter = 0;
    const auto rows = rows_of(answered("fine"), counter, nullptr, ChatLayout{60, c.label_start, c.label_end, c.facts_beside, false});
    ASSERT_GE(rows.rows.size(), 4u);
    // The head: the question with "you", then a blank row.
    EXPECT_EQ(tui::spans_joined_text(rows.rows[0].label), "you");
    EXPECT_EQ(rows.rows[1].kind, ChatRowKind::Blank);
    const ChatRow& next = rows.rows[2];
    if (c.own_row) {
      EXPECT_EQ(next.kind, ChatRowKind::Label) << c.label_end;
      EXPECT_EQ(row_text(next), "another computer");
      EXPECT_EQ(row_text(rows.rows[3]), "fine");
    } else {
      EXPECT_EQ(row_text(next), "fine") << c.label_end;
      EXPECT_EQ(tui::spans_joined_text(next.label), "another computer") << c.label_end;
    }
  }
}

TEST(ChatRows, ACodeHeadersHintEndsTwoColumnsBeforeTheTextsEndOrIsLeftOut) {
  // "▾ py · 2 lines" is 14 columns and "/copy 1" 7; the newest block's hint is longer.
  struct Case {
    std::size_t text_width;
    bool newest;
    std::string header;
  };
  const Case cases[] = {
      {25, false, "▾ py · 2 lines  /copy 1"},
      {24, false, "▾ py · 2 lines"},
      {40, true, "▾ py · 2 lines  ctrl+o folds · /copy 1"},
      {39, true, "▾ py · 2 lines"},
  };
  for (const Case& c : cases) {
    ChatRowsContext context;
    context.exchanges = 1;
    if (c.newest) context.newest_block = BlockKey{0, 0};
    std::size_t counter = 0;
    const auto rows = chat_exchange_rows(context, 0, answered(code_of(2)), ChatLayout{c.text_width, 2, 14, false, false}, 0,
                                         false, counter);
    const auto header = std::find_if(rows.rows.begin(), rows.rows.end(),
                                     [](const ChatRow& r) { return r.kind == ChatRowKind::Header; });
    ASSERT_NE(header, rows.rows.end()) << c.text_width;
    EXPECT_EQ(row_text(*header), c.header) << c.text_width;
  }
}

TEST(ChatRows, TheReceiptsGlyphGrowsAndTheFigureStaysBesideTheLastExchange) {
  struct Case {
    bool motion;
    std::uint64_t tick;
    bool facts_beside;
    std::size_t index;  // of two exchanges
    std::string glyph;
    std::optional<FigurePose> pose;  // none: no figure
  };
  const Case cases[] = {
      {false, 5, true, 1, "◎", FigurePose::Done},  // without motion: grown at once
      {false, 5, true, 0, "◎", std::nullopt},      // not the last exchange
      {false, 5, false, 1, "◎", std::nullopt},     // the facts aren't beside it
      {true, 5, false, 0, "·", FigurePose::JustDone},
      {true, 6, false, 0, "○", FigurePose::Done},
      {true, 7, false, 0, "◎", std::nullopt},
      {true, 9, true, 1, "◎", FigurePose::Done},
  };
  for (const Case& c : cases) {
    ChatExchange m = answered("fine");
    m.receipt = ChatReceipt{3};
    m.receipt_tick = 5;
    m.settled_tick = 5;
    EXPECT_EQ(tui::spans_joined_text(chat_witness_line(m, c.tick, c.motion)),
              c.glyph + "\u00A0signed\u00A0by\u00A03\u00A0witnesses");
    ChatRowsContext context;
    context.exchanges = 2;
    std::size_t counter = 0;
    const auto rows =
        chat_exchange_rows(context, c.index, m, ChatLayout{60, 2, 20, c.facts_beside, false}, c.tick, c.motion, counter);
    if (!c.pose) {
      EXPECT_FALSE(rows.figure_kind.has_value()) << c.tick << " " << c.index;
      continue;
    }
    ASSERT_TRUE(rows.figure_kind.has_value()) << c.tick << " " << c.index;
    EXPECT_EQ(*rows.figure_kind, 2u);  // "oak": another computer
    EXPECT_EQ(rows.figure_pose, *c.pose) << c.tick;
    // Beside the facts, the figure takes the eight label lines after the computer's words.
    EXPECT_EQ(rows.figure_row, c.facts_beside ? 3u : 2u) << c.tick;
  }
}

std::string screen_row(const tui::Buffer& buf, std::uint16_t y) {
  std::string t;
  for (std::uint16_t x = 0; x < buf.area().width; ++x) t += buf.at(x, y)->symbol;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

TEST(ChatScreen, AnEmptyConversationShowsItsTwoNoticesAndTheFoot) {
  ChatScreenState chat;
  chat.model = "m";
  tui::Buffer buf(tui::Rect{0, 0, 80, 24});
  const ChatDrawn drawn = draw_chat_screen(buf, chat, tui::Theme{}, 0, false);
  EXPECT_EQ(drawn.visible, 17u);
  EXPECT_TRUE(screen_row(buf, 0).starts_with(" t◎vrin · chat"));
  EXPECT_EQ(screen_row(buf, 18), "");  // the last transcript row: the blank after the second notice
  EXPECT_EQ(screen_row(buf, 21), "  may cost up to 5 credits · / commands");
  EXPECT_TRUE(screen_row(buf, 23).starts_with("  public network · m · thinking: low"));
}

// The public network's last cost piece is drawn only with room for its bytes:
// its "·" is two bytes for one column, so 87 columns are one short.
TEST(ChatScreen, TheGroupHintOnTheCostLineNeedsRoomForItsBytes) {
  struct Case {
    std::uint16_t width;
    bool hint;
  };
  const Case cases[] = {{87, false}, {88, true}};
  for (const Case& c : cases) {
    ChatScreenState chat;
    tui::Buffer buf(tui::Rect{0, 0, c.width, 24});
    draw_chat_screen(buf, chat, tui::Theme{}, 0, false);
    const std::string row = screen_row(buf, 21);
    EXPECT_EQ(row.find(" · /group keeps it on your own computers, free") != std::string::npos, c.hint)
        << c.width << ": " << row;
  }
}

TEST(ChatScreen, ATypedTextLongerThanItsRowShowsItsEnd) {
  struct Case {
    std::uint16_t width;
    const char* typed;
    const char* row;  // the typing line, trailing blanks cut
  };
  const Case cases[] = {
      {30, "short", "  › short▍"},
      {30, "0123456789abcdefghijklmnopqrstuvwxyz", "  › cdefghijklmnopqrstuvwxyz▍"},  // its last 30 − 4 − 2 characters
      {30, "ééééééééééééééééééééééééééééé", "  › éééééééééééééééééééééééé▍"},
      {6, "typed", "  › ▍"},  // no room: none of the text
  };
  for (const Case& c : cases) {
    ChatScreenState chat;
    chat.typed = c.typed;
    tui::Buffer buf(tui::Rect{0, 0, c.width, 24});
    draw_chat_screen(buf, chat, tui::Theme{}, 0, false);
    EXPECT_EQ(screen_row(buf, 20), c.row) << c.width << " " << c.typed;
  }
}

TEST(ChatScreen, ScrolledUpTheRuleSaysWhatLiesBelow) {
  ChatScreenState chat;
  for (int i = 0; i < 30; ++i) {
    chat.messages.push_back(answered("answer " + std::to_string(i)));
  }
  chat.pinned = true;
  chat.scroll = 0;
  tui::Buffer buf(tui::Rect{0, 0, 80, 24});
  const ChatDrawn drawn = draw_chat_screen(buf, chat, tui::Theme{}, 0, false);
  EXPECT_EQ(drawn.first_shown, 0u);
  const std::string rule = screen_row(buf, 19);
  EXPECT_NE(rule.find(" rows below · End goes to the newest "), std::string::npos);
  chat.scroll = 1'000'000;  // past the most: the newest lines show
  const ChatDrawn newest = draw_chat_screen(buf, chat, tui::Theme{}, 0, false);
  EXPECT_EQ(newest.first_shown, newest.lines - newest.visible);
}

// The answering computer's figure in the left margin of a wide screen, by
// its pose: a settled or stopped answer shows the smiling working figure
// (its roots "┬" under the "^_^" face), the moment it settles shows the done
// figure, and a failed one the stopped figure.
TEST(ChatScreen, TheFigureInTheMarginFollowsTheAnswersPose) {
  struct Case {
    const char* name;
    bool stopped;
    bool failed;
    bool motion;
    const char* face;
    bool roots;
  };
  const Case cases[] = {
      {"settled", false, false, false, "^_^", true},
      {"stopped", true, false, false, "^_^", true},
      {"failed", false, true, false, "x_x", false},
      {"just settled", false, false, true, "^_^", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatScreenState chat;
    chat.model = "m";
    ChatExchange ex = answered("an answer");
    ex.stopped = c.stopped;
    if (c.failed) ex.error = "the computer went away";
    ex.settled_tick = 7;
    chat.messages.push_back(ex);
    tui::Buffer buf(tui::Rect{0, 0, 120, 30});
    draw_chat_screen(buf, chat, tui::Theme{}, 7, c.motion);
    std::string margin;
    for (std::uint16_t y = 2; y < 25; ++y) {
      for (std::uint16_t x = 0; x < 24; ++x) margin += buf.at(x, y)->symbol;
      margin += '\n';
    }
    EXPECT_NE(margin.find(c.face), std::string::npos) << margin;
    EXPECT_EQ(margin.find("\u252c") != std::string::npos, c.roots) << margin;
    if (std::string_view(c.face) != "^_^") {
      EXPECT_EQ(margin.find("^_^"), std::string::npos) << margin;
    }
  }
}

}  // namespace
}  // namespace tovrin::app::home
