// The review's lines, keys, comments, marks, put-back question, drawing and cards.
#include <gtest/gtest.h>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/test_dump.hpp"
#include "cli/tui/review/review_view.hpp"
#include "cli/tui/review/two_attempts.hpp"

namespace tovrin::tui::review {
namespace {
using std::nullopt;

DiffLine add(std::uint64_t n, std::string t) { return {nullopt, n, std::move(t), '+'}; }
DiffLine del(std::uint64_t n, std::string t) { return {n, nullopt, std::move(t), '-'}; }
DiffLine same(std::uint64_t o, std::uint64_t n, std::string t) { return {o, n, std::move(t), ' '}; }

KeyEvent key(char32_t c) { return KeyEvent{KeyCode::Char, c}; }
KeyEvent code(KeyCode k) { return KeyEvent{k}; }

// Two files over a whole task and one turn.
ReviewData two_files() {
  ReviewFile a{"src/a.rs",
               {{"", {same(1, 1, "fn a() {"), del(2, "  old();"), add(2, "  new();"), same(3, 3, "}")}},
                {"fn b", {same(10, 10, "x"), add(11, "y")}}},
               std::string(40, 'a'), 2, 1, 'M'};
  ReviewFile b{"notes.md", {{"", {add(1, "hello")}}}, std::string(40, 'b'), 1, 0, 'A'};
  ReviewData d;
  d.entries.push_back(ReviewScope{nullopt, "done", "t0", {a, b}});
  d.entries.push_back(ReviewScope{2, "make it new", "t1", {b}});
  return d;
}

TEST(ReviewLines, HeadersAndSideBySidePairs) {
  std::vector<DiffHunk> hunks{{"", {same(1, 1, "a")}}, {"fn", {del(10, "p"), del(11, "q"), del(12, "r"), add(10, "P"), add(11, "Q")}},
                              {"g", {add(20, "only")}}};
  auto unified = review_lines(hunks, false);
  ASSERT_EQ(unified.size(), 9u);  // no header before a hunk from line 1, one before each later hunk
  EXPECT_EQ(unified[0].kind, DiffRow::Kind::Unified);
  EXPECT_EQ(unified[1].kind, DiffRow::Kind::Header);
  auto side = review_lines(hunks, true);
  ASSERT_EQ(side.size(), 7u);
  EXPECT_EQ(side[2].left->old_number, 10u);
  EXPECT_EQ(side[2].right->new_number, 10u);
  EXPECT_EQ(side[4].left->old_number, 12u);
  EXPECT_EQ(side[4].right, nullptr);
  EXPECT_EQ(side[6].left, nullptr);  // an added run with nothing removed before it
  EXPECT_EQ(review_number_width(hunks), 2u);
  EXPECT_EQ(review_number_width({}), 1u);
}

TEST(ReviewKeys, ChangesAndFilesInOrderWithTheirEnds) {
  ReviewState v = review_view_new(two_files(), "task");
  EXPECT_EQ(v.cursor, 0u);
  review_view_key(v, key('n'));
  EXPECT_EQ(v.cursor, 1u);  // the removed line starts the first change
  review_view_key(v, key('n'));
  EXPECT_EQ(v.cursor, 6u);  // past the header, the added "y"
  review_view_key(v, key('n'));
  EXPECT_EQ(v.file, 1u);  // the next file's first change
  EXPECT_EQ(v.cursor, 0u);
  review_view_key(v, key('n'));
  EXPECT_EQ(v.notice, "that's the last change");
  review_view_key(v, key('p'));
  EXPECT_EQ(v.file, 0u);
  EXPECT_EQ(v.cursor, 6u);
  review_view_key(v, code(KeyCode::Left));
  EXPECT_EQ(v.notice, "that's the first file");
  review_view_key(v, key('k'));
  review_view_key(v, key('k'));
  EXPECT_EQ(v.cursor, 3u);  // k passes over the header
  review_view_key(v, code(KeyCode::Tab));
  EXPECT_EQ(v.scope, 1u);
  EXPECT_EQ(v.file, 0u);  // src/a.rs isn't in turn 2: its first file
  review_view_key(v, code(KeyCode::Tab));
  EXPECT_EQ(v.scope, 0u);
  v.keys_shown = true;
  EXPECT_EQ(review_view_key(v, key('q')).kind, ReviewAction::Kind::Stay);  // only closes the help
  EXPECT_EQ(review_view_key(v, key('q')).kind, ReviewAction::Kind::Close);
  EXPECT_EQ(review_view_key(v, KeyEvent{KeyCode::Char, U'c', 0, kModCtrl}).kind, ReviewAction::Kind::Close);
}

TEST(ReviewKeys, SideBySideWaitsForAWideWindowAndKeepsTheLine) {
  ReviewState v = review_view_new(two_files(), "task");
  v.cursor = 2;  // the added "  new();"
  review_view_key(v, key('s'));
  EXPECT_EQ(v.notice, "side by side needs a wider window, 102 columns or more; it shows when there's one");
  v.pane_width = 120;
  v.side_by_side = false;
  review_view_key(v, key('s'));
  EXPECT_FALSE(v.notice);
  EXPECT_EQ(v.cursor, 1u);  // the row pairing the removed and the added line
  review_view_key(v, key('s'));
  EXPECT_EQ(v.cursor, 2u);
}

TEST(ReviewComments, PlacesQuotesAndTheTextForTheMessage) {
  ReviewState v = review_view_new(two_files(), "task");
  v.cursor = 1;  // removed line 2
  review_view_key(v, key('c'));
  ASSERT_TRUE(v.draft);
  for (char32_t c : std::u32string(U"why")) review_view_key(v, key(c));
  review_view_paste(v, "\r\nnot");
  review_view_key(v, code(KeyCode::Enter));
  ASSERT_EQ(v.comments.size(), 1u);
  EXPECT_EQ(v.comments[0].text, "why  not");
  EXPECT_EQ(v.notice, "your comment on src/a.rs, line 2 before the change goes in your next message");
  EXPECT_EQ(review_comments_text(v.comments), "src/a.rs, line 2 before the change (`old();`): why  not");

  v.cursor = 4;  // the header of the second hunk: the whole file
  review_view_key(v, key('c'));
  review_view_key(v, key(' '));
  review_view_key(v, code(KeyCode::Enter));
  EXPECT_EQ(v.notice, "no comment");
  review_view_key(v, key('c'));
  review_view_key(v, key('x'));
  review_view_key(v, code(KeyCode::Enter));
  EXPECT_EQ(review_comments_text(v.comments),
            "- src/a.rs, line 2 before the change (`old();`): why  not\n- src/a.rs: x");

  // White space is any white space: no-break and ideographic spaces too.
  review_view_key(v, key('c'));
  for (char32_t c : std::u32string(U"\u00a0\u3000")) review_view_key(v, key(c));
  review_view_key(v, code(KeyCode::Enter));
  EXPECT_EQ(v.notice, "no comment");
  review_view_key(v, key('c'));
  for (char32_t c : std::u32string(U"\u3000y\u00a0")) review_view_key(v, key(c));
  review_view_key(v, code(KeyCode::Enter));
  ASSERT_EQ(v.comments.size(), 3u);
  EXPECT_EQ(v.comments[2].text, "y");

  EXPECT_EQ(review_quote_line("  a `b` c "), "a 'b' c");
  EXPECT_EQ(review_quote_line("\u00a0a\u3000"), "a");
  EXPECT_EQ(review_quote_line(std::string(58, 'x') + "\u3000yy"), std::string(58, 'x') + "\u2026");
  EXPECT_EQ(review_quote_line(std::string(60, 'x')), std::string(60, 'x'));
  EXPECT_EQ(review_quote_line(std::string(61, 'x')), std::string(59, 'x') + "\u2026");
}

TEST(ReviewMarks, MarkTwiceAndPutBackQuestions) {
  ReviewState v = review_view_new(two_files(), "task");
  ReviewAction a = review_view_key(v, key('m'));
  EXPECT_EQ(a.kind, ReviewAction::Kind::Mark);
  EXPECT_TRUE(a.marked);
  EXPECT_EQ(a.content_id, std::string(40, 'a'));
  EXPECT_EQ(review_change_marks(v.data.reviewed, v.data.entries[0].files[0]), std::vector<std::string>{"reviewed"});
  a = review_view_key(v, key('m'));
  EXPECT_FALSE(a.marked);
  EXPECT_EQ(v.notice, "src/a.rs isn't marked reviewed now");
  v.data.reviewed["src/a.rs"] = "older";
  EXPECT_EQ(review_change_marks(v.data.reviewed, v.data.entries[0].files[0]),
            std::vector<std::string>{"changed since you reviewed it"});

  v.turn_running = true;
  review_view_key(v, key('u'));
  EXPECT_EQ(v.notice, "putting back waits for this turn to end");
  EXPECT_FALSE(v.question);
  v.turn_running = false;
  review_view_key(v, code(KeyCode::Tab));  // turn 2: notes.md, new there
  review_view_key(v, key('u'));
  ASSERT_TRUE(v.question);
  EXPECT_EQ(v.question->text, "put back notes.md as it was before turn 2? it wasn't there then, so it goes");
  // Capitals and chords are other keys: the question waits on.
  const KeyEvent others[] = {key('Y'), KeyEvent{KeyCode::Char, U'y', 0, kModCtrl},
                             KeyEvent{KeyCode::Char, U'y', 0, kModAlt}, KeyEvent{KeyCode::Char, U'n', 0, kModCtrl},
                             KeyEvent{KeyCode::Char, U'n', 0, kModAlt}};
  for (const KeyEvent& other : others) {
    EXPECT_EQ(review_view_key(v, other).kind, ReviewAction::Kind::Stay) << int(other.ch) << " " << int(other.mods);
    EXPECT_TRUE(v.question) << int(other.ch) << " " << int(other.mods);
  }
  a = review_view_key(v, key('y'));
  EXPECT_EQ(a.kind, ReviewAction::Kind::PutBack);
  EXPECT_EQ(a.base, ReviewBase::Turn);
  EXPECT_EQ(a.turn_number, 2u);
  EXPECT_EQ(a.base_revision, "t1");
  EXPECT_EQ(v.notice, "notes.md goes back as it was before turn 2; /undo takes that back");
  EXPECT_EQ(v.put_back_paths, std::vector<std::string>{"notes.md"});
  v.data.entries[1].files[0].later = LaterChange::LaterPutBack;
  review_view_key(v, key('u'));
  EXPECT_EQ(v.notice, "notes.md is already as it was then");
}

TEST(ReviewRows, WrapsByColumnsWithTabsAndWideCharacters) {
  auto texts = [](const std::vector<SpanLine>& rows) {
    std::vector<std::string> out;
    for (const SpanLine& r : rows) {
      std::string t;
      for (const StyledSpan& s : r) t += s.text;
      out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(texts(review_wrap_line("abc", ColourKind::Text, 3)), std::vector<std::string>{"abc"});
  EXPECT_EQ(texts(review_wrap_line("abcd", ColourKind::Text, 3)), (std::vector<std::string>{"abc", "d"}));
  EXPECT_EQ(texts(review_wrap_line("\t", ColourKind::Text, 3)), (std::vector<std::string>{"   ", " "}));
  EXPECT_EQ(texts(review_wrap_line("a\u4e2d", ColourKind::Text, 2)), (std::vector<std::string>{"a", "\u4e2d"}));
  EXPECT_EQ(texts(review_wrap_line("", ColourKind::Text, 5)), std::vector<std::string>{""});
  // A combining mark after a wide character that starts a row stays with it.
  EXPECT_EQ(texts(review_wrap_line("a\u4e2d\u0301b", ColourKind::Text, 2)),
            (std::vector<std::string>{"a", "\u4e2d\u0301", "b"}));
  // Width 0 is width 1: a character wider than that stands alone, the mark after it too.
  EXPECT_EQ(texts(review_wrap_line("\u4e2d\u0301x", ColourKind::Text, 0)),
            (std::vector<std::string>{"\u4e2d", "\u0301", "x"}));
}

TEST(ReviewData, NewDataKeepsTheFileAndTheNearestLine) {
  ReviewState v = review_view_new(two_files(), "task");
  review_view_key(v, code(KeyCode::Right));
  ReviewData fewer = two_files();
  fewer.entries.pop_back();
  fewer.entries[0].files.erase(fewer.entries[0].files.begin());
  v.scope = 1;
  review_view_replace_data(v, fewer);
  EXPECT_EQ(v.scope, 0u);
  EXPECT_EQ(v.file, 0u);
  EXPECT_EQ(review_shown_file(v)->path, "notes.md");
}

TEST(ReviewCards, SummaryAndWholeReview) {
  auto text = [](const WrappedLine& l) {
    std::string t;
    for (const StyledSpan& s : l.left) t += s.text;
    return t;
  };
  EXPECT_EQ(text(review_summary_lines({{}, 5, 0, 0})[0]), " REVIEW 5 files \u00b7 0 reviewed");
  EXPECT_EQ(text(review_summary_lines({{"a", "b"}, 1, 1, 3})[0]),
            " REVIEW 1 file \u00b7 1 reviewed \u00b7 a, b put back \u00b7 your 3 comments are in your message below");
  auto whole = review_whole_lines(two_files(), 80);
  EXPECT_EQ(text(whole[0]), " REVIEW everything tovrin code changed in this task: 2 files, in 1 turn");
  EXPECT_EQ(text(whole[1]), "       0 of 2 reviewed");
  EXPECT_EQ(text(whole[2]), "       turn 2  make it new \u00b7 notes.md");
  EXPECT_EQ(text(whole[4]), "       src/a.rs  +2 \u22121");
  EXPECT_EQ(text(whole[6]), "        2 \u2212   old();");
  EXPECT_EQ(whole[7].mark, 1);  // an added line
  EXPECT_EQ(text(whole[9]), "          \u22ee fn b");  // the indent, two columns of numbers, a space
}

TEST(ReviewCards, TheSummarysCountsAndTheWholeReviewsRarerFiles) {
  auto text = [](const WrappedLine& l) {
    std::string t;
    for (const StyledSpan& s : l.left) t += s.text;
    return t;
  };
  struct SummaryCase {
    ReviewSummary summary;
    std::string line;
  };
  const SummaryCase summaries[] = {
      {{{}, 1, 0, 1}, " REVIEW 1 file \u00b7 0 reviewed \u00b7 your comment is in your message below"},
      {{{}, 0, 0, 0}, " REVIEW 0 files \u00b7 0 reviewed"},
      {{{"src/a.rs"}, 3, 2, 0}, " REVIEW 3 files \u00b7 2 reviewed \u00b7 src/a.rs put back"},
  };
  for (const SummaryCase& c : summaries) {
    const auto lines = review_card_lines(ReviewCard{c.summary}, 80);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text(lines[0]), c.line);
  }

  // Only the whole task: no turns, and each file's lines start at once (a gone or new file's mark after its counts).
  auto only = [](ReviewFile f) {
    ReviewData d;
    d.entries.push_back(ReviewScope{nullopt, "done", "t0", {std::move(f)}});
    return d;
  };
  struct FileCase {
    ReviewFile file;
    std::size_t width;
    std::vector<std::string> lines;  // from the file's own line on
    std::vector<int> marks;          // the added-line flag of those lines, when checked
  };
  const FileCase files[] = {
      {{"gone.txt", {}, nullopt, 0, 0, 'D'}, 80, {"       gone.txt  +0 \u22120  gone", "       an empty file, gone"}, {}},
      {{"run.sh", {}, std::string(40, 'c'), 0, 0, 'M'}, 80,
       {"       run.sh  +0 \u22120", "       only how it may run changed, not its words"}, {}},
      {{"new.txt", {}, std::string(40, 'd'), 0, 0, 'A'}, 80, {"       new.txt  +0 \u22120  new", "       a new file, empty"}, {}},
      {{"logo.png", {}, std::string(40, 'e'), 0, 0, 'M', true}, 80,
       {"       logo.png  +0 \u22120", "       not text: git says only that it changed"}, {}},
      // Four columns of numbers: the heading's ellipsis and each line's number.
      {{"big.c", {{"int main", {del(1199, "a();"), add(1200, "b();")}}}, std::string(40, 'f'), 1, 1, 'M'}, 80,
       {"       big.c  +1 \u22121", "            \u22ee int main", "       1199 \u2212 a();", "       1200 + b();"},
       {0, 0, 0, 1}},
      // Narrower than its prefix: the text is still cut every ten columns, the later rows under spaces.
      {{"w.txt", {{"", {add(1, "abcdefghijklmnopqrstuvwxy")}}}, std::string(40, 'g'), 1, 0, 'M'}, 5,
       {"       w.txt  +1 \u22120", "       1 + abcdefghij", "           klmnopqrst", "           uvwxy"},
       {0, 1, 1, 1}},
  };
  for (const FileCase& c : files) {
    const auto lines = review_card_lines(ReviewCard{only(c.file)}, c.width);
    ASSERT_EQ(lines.size(), 3 + c.lines.size()) << c.file.path;
    EXPECT_EQ(text(lines[0]), " REVIEW everything tovrin code changed in this task: 1 file, in 0 turns");
    EXPECT_EQ(text(lines[1]), "       0 of 1 reviewed");
    EXPECT_EQ(text(lines[2]), "");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(text(lines[3 + i]), c.lines[i]) << c.file.path << " line " << i;
      if (!c.marks.empty()) {
        EXPECT_EQ(lines[3 + i].mark, c.marks[i]) << c.file.path << " line " << i;
      }
    }
  }

  ReviewData none;
  const auto nothing = review_card_lines(ReviewCard{none}, 80);
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(text(nothing[0]), " REVIEW tovrin code hasn't changed anything in this task yet");
}

TEST(ReviewCards, AnAttemptsFaceFollowsItsTestsFirst) {
  struct Case {
    std::string outcome;
    AttemptTests tests;
    std::string label;
  };
  const Case cases[] = {
      {"done", AttemptTests::none, "(^_^) attempt 3"}, {"done", AttemptTests::pass, "(^_^) attempt 3"},
      {"done", AttemptTests::fail, "(x_x) attempt 3"}, {"error", AttemptTests::pass, "(x_x) attempt 3"},
      {"refused", AttemptTests::none, "(x_x) attempt 3"}, {"stopped", AttemptTests::pass, "(-_-) attempt 3"},
      {"stopped", AttemptTests::fail, "(x_x) attempt 3"},
  };
  for (const Case& c : cases) {
    AttemptSummary a;
    a.outcome = c.outcome;
    a.tests = c.tests;
    a.number = 3;
    EXPECT_EQ(attempt_row_label(a), c.label) << c.outcome;
  }
}

TEST(ReviewScreen, ListOnWideWindowsAndTheSmallestWindow) {
  const Theme theme;
  auto buffer_text = [](const Buffer& b) {
    std::string out;
    for (const std::string& r : testing::buffer_rows(b)) out += r + "\n";
    return out;
  };
  ReviewState v = review_view_new(two_files(), "fix the parser");
  Buffer small(Rect{0, 0, 29, 20});
  review_screen_draw(v, small, theme);
  EXPECT_EQ(testing::buffer_rows(small)[0], "the review needs a larger win");  // cut at the edge
  EXPECT_EQ(testing::buffer_rows(small)[1], "");

  Buffer wide(Rect{0, 0, 130, 20});
  review_screen_draw(v, wide, theme);
  const std::string screen = buffer_text(wide);
  EXPECT_NE(screen.find("0 of 2 files reviewed"), std::string::npos);
  EXPECT_NE(screen.find("the whole task"), std::string::npos);
  EXPECT_NE(screen.find("notes.md"), std::string::npos);
  EXPECT_NE(screen.find("+1 \u22120"), std::string::npos);
  EXPECT_TRUE(v.file_list);
  EXPECT_EQ(v.page_height, 14);
  ASSERT_FALSE(v.line_rows.empty());
  EXPECT_EQ(v.line_rows.front().first, 4);
  // A click on the list's second row chooses the second file.
  review_view_mouse(v, MouseEvent{MouseKind::Down, MouseButton::Left, 5, 4});
  EXPECT_EQ(v.file, 1u);

  Buffer narrow(Rect{0, 0, 80, 20});
  review_screen_draw(v, narrow, theme);
  EXPECT_NE(buffer_text(narrow).find("file 2 of 2"), std::string::npos);
  EXPECT_FALSE(v.file_list);

  // A put-back question: its first sentence on the row above, written on to the
  // window's edge (no "…"); the second beside the answer keys.
  v.question = PutBackQuestion{};
  v.question->text = "Put " + std::string(70, 'x') + " back as it was? Its changes go.";
  Buffer asked(Rect{0, 0, 80, 20});
  review_screen_draw(v, asked, theme);
  const auto rows = testing::buffer_rows(asked);
  EXPECT_EQ(rows[18], "  Put " + std::string(70, 'x') + " bac");
  EXPECT_EQ(rows[19], "  Its changes go." + std::string(36, ' ') + "y put it back \u00b7 n keep it");
}

}  // namespace
}  // namespace tovrin::tui::review
