// The inline viewport against a small terminal screen: frames drawn by
// writing only changed cells end up exactly as drawn, lines inserted above go
// into the scrollback in order, and the viewport keeps its place.
#include <random>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/test_vt_screen.hpp"

namespace tovrin::tui {
namespace {

using testing::VtScreen;

// Whether the screen rows from `top` show the buffer cell for cell.
void expect_screen_shows(const VtScreen& vt, const Buffer& buf, std::uint16_t top) {
  const Rect a = buf.area();
  for (std::uint16_t y = 0; y < a.height; ++y) {
    for (std::uint16_t x = 0; x < a.width; ++x) {
      const Cell& want = *buf.at(x, y);
      const testing::VtCell& got = vt.cell(static_cast<std::uint16_t>(top + y), x);
      ASSERT_EQ(got.symbol, want.symbol) << "row " << y << " column " << x;
      if (want.symbol.empty()) continue;
      ASSERT_EQ(got.fg, want.fg) << "row " << y << " column " << x;
      ASSERT_EQ(got.bg, want.bg) << "row " << y << " column " << x;
      ASSERT_EQ(got.mods, want.modifiers) << "row " << y << " column " << x;
    }
  }
}

Style frame_style(std::uint32_t fg, std::uint32_t bg, std::uint8_t add = 0) {
  Style s;
  s.fg = Colour::rgb(fg);
  s.bg = bg == 0 ? Colour::reset() : Colour::rgb(bg);
  s.add = add;
  return s;
}

TEST(InlineTerminal, RandomFramesEndUpOnScreenAsDrawn) {
  VtScreen vt(40, 12);
  vt.put_cursor(3, 0);
  auto made = InlineTerminal::create(vt, 6);
  ASSERT_TRUE(made);
  InlineTerminal term = std::move(*made);
  EXPECT_EQ(term.top(), 3);
  std::mt19937 rng(42);
  static const char* kWords[] = {"a", "working", "界", "ok", "·", "🙂", "x y", " ", "done"};
  Buffer last(term.area());
  for (int frame = 0; frame < 200; ++frame) {
    ASSERT_TRUE(term.draw([&](Buffer& buf) {
      // Each frame keeps most of the last one and changes a few places, wide characters among them.
      for (std::uint16_t y = 0; y < 6; ++y)
        for (std::uint16_t x = 0; x < 40; ++x) *buf.at(x, y) = *last.at(x, y);
      for (int k = 0; k < 4; ++k) {
        const auto x = static_cast<std::uint16_t>(rng() % 40), y = static_cast<std::uint16_t>(rng() % 6);
        const Style st = frame_style(rng() % 3 == 0 ? 0xAA0000 : 0x00AA00, rng() % 2 ? 0 : 0x101010,
                                     static_cast<std::uint8_t>(rng() % 2 ? kBold : 0));
        buf.set_string(x, y, kWords[rng() % std::size(kWords)], st);
      }
      last = buf;
      // A wide character whose second cell was written over shows as a space.
      for (std::uint16_t yy = 0; yy < 6; ++yy)
        for (std::uint16_t xx = 0; xx < 40; ++xx) {
          Cell& c = *last.at(xx, yy);
          if (c.symbol.size() > 1 && text_display_width(c.symbol) == 2 && (xx + 1 >= 40 || !last.at(xx + 1, yy)->symbol.empty()))
            c.symbol = " ";
        }
      for (std::uint16_t yy = 0; yy < 6; ++yy)
        for (std::uint16_t xx = 0; xx < 40; ++xx) {
          Cell& c = *last.at(xx, yy);
          if (c.symbol.empty() && (xx == 0 || text_display_width(last.at(xx - 1, yy)->symbol) != 2)) c.symbol = " ";
        }
    }));
    expect_screen_shows(vt, last, term.top());
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_FALSE(vt.cursor_visible());
}

TEST(InlineTerminal, UnchangedFrameWritesNoCellsAndOneChangeWritesOne) {
  VtScreen vt(120, 40);
  vt.put_cursor(39, 0);
  InlineTerminal term = std::move(*InlineTerminal::create(vt, 10));
  auto fill = [](Buffer& buf, std::string_view clock) {
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
      buf.set_string(0, y, std::string(120, 'x'), frame_style(0x123456, 0x0F2C4A));
    buf.set_string(5, 1, clock, frame_style(0xE6EEF3, 0x0F2C4A, kBold));
  };
  ASSERT_TRUE(term.draw([&](Buffer& b) { fill(b, "12 s"); }));
  const std::size_t before = vt.bytes_written();
  ASSERT_TRUE(term.draw([&](Buffer& b) { fill(b, "12 s"); }));
  const std::string same = vt.all_bytes().substr(before);
  EXPECT_EQ(same.find('x'), std::string::npos) << same;
  const std::size_t mid = vt.bytes_written();
  ASSERT_TRUE(term.draw([&](Buffer& b) { fill(b, "13 s"); }));
  const std::string changed = vt.all_bytes().substr(mid);
  EXPECT_NE(changed.find('3'), std::string::npos);
  EXPECT_EQ(changed.find('x'), std::string::npos) << changed;
  EXPECT_EQ(vt.row_text(static_cast<std::uint16_t>(term.top() + 1)).substr(5, 4), "13 s");
}

TEST(InlineTerminal, CreateNearTheBottomScrollsTheScreenUp) {
  VtScreen vt(20, 10);
  vt.write("first\r\nsecond\r\n");
  ASSERT_TRUE(vt.flush());
  vt.put_cursor(8, 0);
  InlineTerminal term = std::move(*InlineTerminal::create(vt, 6));
  EXPECT_EQ(term.top(), 4);
  EXPECT_EQ(vt.row_text(0).substr(0, 6), "      ");  // the screen moved up four rows
  EXPECT_EQ(vt.scrollback().size(), 4u);
  EXPECT_EQ(vt.scrollback()[0].substr(0, 5), "first");
  // A viewport taller than the window is as tall as the window.
  VtScreen small(20, 4);
  EXPECT_EQ(InlineTerminal::create(small, 6)->height(), 4);
}

TEST(InlineTerminal, InsertedLinesGoAboveTheViewportAndIntoTheScrollbackInOrder) {
  VtScreen vt(30, 10);
  vt.put_cursor(2, 0);
  InlineTerminal term = std::move(*InlineTerminal::create(vt, 4));
  const Theme theme;
  auto live = [](Buffer& b) { b.set_string(0, 0, "LIVE", Style{}); };
  ASSERT_TRUE(term.draw(live));
  ASSERT_TRUE(term.insert_before({"one", "two"}));
  ASSERT_TRUE(term.draw(live));
  EXPECT_EQ(term.top(), 4);
  EXPECT_EQ(vt.row_text(2).substr(0, 3), "one");
  EXPECT_EQ(vt.row_text(3).substr(0, 3), "two");
  EXPECT_EQ(vt.row_text(4).substr(0, 4), "LIVE");
  // More lines than fit: the viewport sits at the bottom and every line is kept, in order.
  std::vector<std::string> many;
  for (int i = 0; i < 15; ++i) many.push_back("line " + std::to_string(i));
  ASSERT_TRUE(term.insert_before(many));
  ASSERT_TRUE(term.draw(live));
  EXPECT_EQ(term.top(), 6);
  std::vector<std::string> seen = vt.scrollback();
  for (std::uint16_t r = 0; r < 6; ++r) seen.push_back(vt.row_text(r));
  std::vector<std::string> texts;
  for (const std::string& s : seen) {
    const std::size_t end = s.find_last_not_of(' ');
    if (end != std::string::npos) texts.push_back(s.substr(0, end + 1));
  }
  std::vector<std::string> want = {"one", "two"};
  want.insert(want.end(), many.begin(), many.end());
  EXPECT_EQ(texts, want);
  EXPECT_EQ(vt.row_text(6).substr(0, 4), "LIVE");
  for (std::uint16_t r = 7; r < 10; ++r) EXPECT_EQ(vt.row_text(r), std::string(30, ' '));
}

TEST(InlineTerminal, ClearInPlaceKeepsTheShellsCursorAndRedrawsEveryCell) {
  VtScreen vt(20, 8);
  vt.put_cursor(2, 0);
  InlineTerminal term = std::move(*InlineTerminal::create(vt, 3));
  ASSERT_TRUE(term.draw([](Buffer& b) { b.set_string(0, 1, "abc", Style{}); }));
  vt.put_cursor(5, 7);
  ASSERT_TRUE(live_area_clear_in_place(term));
  EXPECT_EQ(vt.row_text(3), std::string(20, ' '));
  EXPECT_EQ(*term.last_cursor(), (TermPos{5, 7}));
  ASSERT_TRUE(term.draw([](Buffer& b) { b.set_string(0, 1, "abc", Style{}); }));
  EXPECT_EQ(vt.row_text(3).substr(0, 3), "abc");
}

TEST(InlineTerminal, RecreateStartsAtTheCursorsRowWithTheNewHeight) {
  VtScreen vt(20, 10);
  vt.put_cursor(1, 0);
  InlineTerminal term = std::move(*InlineTerminal::create(vt, 6));
  vt.put_cursor(1, 4);
  ASSERT_TRUE(live_area_recreate(term, 8));
  EXPECT_EQ(term.top(), 1);
  EXPECT_EQ(term.height(), 8);
  vt.put_cursor(7, 0);
  ASSERT_TRUE(live_area_recreate(term, 8));
  EXPECT_EQ(term.top(), 2);  // scrolled up to make room
}

TEST(InlineTerminal, ResizeKeepsTheViewportInsideTheWindow) {
  VtScreen vt(40, 20);
  vt.put_cursor(14, 0);
  InlineTerminal term = std::move(*InlineTerminal::create(vt, 6));
  vt.resize(30, 10);
  ASSERT_TRUE(term.draw([](Buffer& b) { b.set_string(0, 0, "here", Style{}); }));
  EXPECT_EQ(term.top(), 4);
  EXPECT_EQ(term.columns(), 30);
  EXPECT_EQ(vt.row_text(4).substr(0, 4), "here");
}

TEST(PaintedLineBytes, RightWordsFlushRightAndNothingAfterTheLastDrawnCell) {
  const Theme theme;
  WrappedLine line;
  line.left = {{"EDIT", ColourKind::MutedBold}, {" src/a.rs", ColourKind::TextBold}};
  line.right = {{"step 3", ColourKind::Muted}};
  VtScreen vt(30, 2);
  vt.write(painted_line_bytes(line, 30, theme));
  ASSERT_TRUE(vt.flush());
  EXPECT_EQ(vt.row_text(0), "EDIT src/a.rs           step 3");
  EXPECT_EQ(vt.cell(0, 0).mods & kBold, kBold);
  WrappedLine plain;
  plain.left = {{"hi", ColourKind::Text}};
  const std::string bytes = painted_line_bytes(plain, 30, theme);
  EXPECT_EQ(bytes.find("  "), std::string::npos) << "no padding after the text";
  EXPECT_EQ(painted_line_bytes(plain, 0, theme), "");
}

// The short way for lines of printable ASCII gives the bytes the row of cells
// gives, for every kind of line: words past the width, right words that fit,
// don't fit or reach into the left ones, blanks at the end, empty spans, and
// lines the short way must leave to the cells (wide characters, accents, tabs,
// escapes), in the themes whose colours differ.
TEST(PaintedLineBytes, PrintableAsciiLinesGiveTheBytesTheCellsGive) {
  using K = ColourKind;
  const std::vector<WrappedLine> lines = {
      {},
      {{{"       ", K::Text}, {"Line 1 of the long answer, with a few more words.", K::Text}}, {}, 0},
      {{{"EDIT", K::MutedBold}, {" src/a.rs", K::TextBold}}, {{"step 3", K::Muted}}, 0},
      {{{"trailing blanks   ", K::Text}, {"   ", K::DimFill}}, {}, 0},
      {{{"", K::Text}, {"a", K::Alert}, {"", K::Muted}, {" b ", K::AmberBold}}, {}, 0},
      {{{std::string(200, 'x'), K::Text}}, {{"right", K::Muted}}, 0},
      {{{"left words that run long", K::Text}}, {{"right words here", K::Muted}}, 0},
      {{{"ab", K::Text}}, {{std::string(300, 'r'), K::Muted}}, 0},
      {{{"abc", K::Text}}, {{"", K::Muted}}, 0},
      {{{"struck ", K::MutedStruck}, {"then bold", K::TextBold}, {" then plain", K::Text}}, {}, 0},
      {{{"wide \u6f22\u5b57 here", K::Text}}, {}, 0},
      {{{"e\u0301 accent", K::Text}}, {{"\u00e9", K::Muted}}, 0},
      {{{"tab\there", K::Text}}, {}, 0},
      {{{"escape \x1b[31m red", K::Text}}, {}, 0},
      {{{"del \x7f and ~", K::Text}}, {}, 0},
  };
  const std::vector<Theme> themes = {Theme{}, theme_for_setting(ThemeMode::Day, std::nullopt, false, 12),
                                     theme_for_setting(ThemeMode::Terminal, std::nullopt, true, 12)};
  for (const Theme& theme : themes) {
    // One set of looks for every line, as a print of many lines takes them.
    LineLooks looks(theme);
    for (std::size_t i = 0; i < lines.size(); ++i)
      for (const std::uint16_t width : {1, 2, 10, 23, 30, 120}) {
        const std::string cells = painted_line_bytes_by_cells(lines[i], width, theme);
        EXPECT_EQ(painted_line_bytes(lines[i], width, theme), cells) << "line " << i << " at " << width << " columns";
        EXPECT_EQ(painted_line_bytes(lines[i], width, looks), cells)
            << "line " << i << " at " << width << " columns, the looks shared";
      }
  }
}

}  // namespace
}  // namespace tovrin::tui
