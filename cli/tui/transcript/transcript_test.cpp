// The transcript painter: goldens of every kind (line mode at 100 columns,
// spans with their kinds at 80), the texts the session's checks name, widths
// down to 0, and outside text that tries to reach the terminal.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/transcript/transcript_test_items.hpp"

namespace tovrin::tui {
namespace {

std::filesystem::path transcript_fixture(const std::string& name) {
  const char* root = std::getenv("TOVRIN_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "cli/tui/testdata/transcript" / name;
}

std::string span_dump(const SpanLine& spans) {
  std::string out;
  for (const StyledSpan& s : spans) out += "{" + std::string(colour_kind_name(s.kind)) + "}" + s.text;
  return out;
}

std::string spans_dump(const std::vector<WrappedLine>& lines) {
  std::string out;
  for (const WrappedLine& line : lines) {
    out += span_dump(line.left);
    if (!line.right.empty()) out += "  >>  " + span_dump(line.right);
    if (line.mark) out += "  (mark)";
    out += "\n";
  }
  return out;
}

std::string line_mode_dump(const TranscriptItem& item) {
  std::string out;
  for (const std::string& line : transcript_line_mode_text(item)) out += line + "\n";
  return out;
}

std::string golden_text(const TranscriptItem& item) {
  return "== line mode, 100 columns\n" + line_mode_dump(item) + "== spans, 80 columns\n" +
         spans_dump(transcript_paint(item, 80));
}

void expect_transcript_golden(const std::string& name, const std::string& got) {
  const std::filesystem::path path = transcript_fixture(name + ".txt");
  if (std::getenv("TOVRIN_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing fixture " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "painting differs from " << path;
}

std::vector<std::string> mode_lines(const TranscriptItem& item) { return transcript_line_mode_text(item); }

bool any_line_holds(const std::vector<std::string>& lines, std::string_view want) {
  for (const std::string& l : lines)
    if (l.find(want) != std::string::npos) return true;
  return false;
}

TEST(transcript_goldens, EveryKindAt100And80) {
  // Task-list times are read at a fixed offset from UTC, so the goldens hold
  // on any machine's time zone.
  set_fixed_utc_offset_minutes(60);
  for (const auto& [name, item] : testing::sample_items()) {
    SCOPED_TRACE(name);
    expect_transcript_golden(name, golden_text(item));
  }
  const std::vector<agent::runner::CallCard> cards = testing::sample_cards();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(i);
    expect_transcript_golden("card_" + std::to_string(i), golden_text(QuestionCardItem{cards[i], 1}));
  }
  set_fixed_utc_offset_minutes(std::nullopt);
}

TEST(transcript_goldens, HeaderWidthsAndPlaces) {
  SessionHeaderItem header{"~/proj", "this computer", "qwen3-coder", "medium", HeaderMode::Go, 2'000'000, false, 0, true, false};
  expect_transcript_golden("header_90", spans_dump(transcript_paint(header, 90)));
  header.place = "grove home";
  expect_transcript_golden("header_grove_100", line_mode_dump(header));
}

TEST(transcript_conversation, MessageJoinedKeepsItsRightPartOnTheFirstLine) {
  const auto lines = mode_lines(YourMessageItem{"fix the login page\r\nand the tests\r\n", true});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with(" you   fix the login page  "));
  EXPECT_TRUE(lines[1].ends_with("joined while it worked"));
  EXPECT_EQ(text_display_width(lines[1]), 99u);
  EXPECT_EQ(lines[2], "       and the tests");
  EXPECT_EQ(mode_lines(YourMessageItem{"", false}), std::vector<std::string>{""});
}

TEST(transcript_conversation, EarlierAnswerShowsEightLines) {
  const auto answer = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "- item " + std::to_string(i) + "\n";
    return text;
  };
  const auto eight = mode_lines(EarlierExchangeItem{"q", answer(8)});
  EXPECT_EQ(eight.size(), 10u);
  EXPECT_FALSE(any_line_holds(eight, "more line"));
  const auto nine = mode_lines(EarlierExchangeItem{"q", answer(9)});
  ASSERT_EQ(nine.size(), 11u);
  EXPECT_EQ(nine.back(), "       1 more line: ctrl+t shows them in the tree");
  EXPECT_TRUE(nine[1].ends_with("earlier"));
}

// A reply laid out ahead paints the same lines as one laid out at its paint;
// its lines are taken only for the same text at the same width.
TEST(transcript_conversation, ReplyLaidOutAheadPaintsTheSameLines) {
  std::string long_reply = "# Heading\n\nSome *words* and `code`, then a list:\n\n- one\n- two\n\n";
  for (int i = 0; i < 200; ++i) long_reply += "Line " + std::to_string(i) + " of a long answer with words to wrap it.\n";
  long_reply += "\n```\nkept as it is\n```\n";
  const StepStamp stamp{"qwen3", 1'234'567, 0, 3, 3, false};
  struct Case {
    std::string reply, ahead;
    std::uint16_t ahead_width, width;
    bool taken;
  };
  const std::vector<Case> cases = {
      {long_reply, long_reply, 100, 100, true},
      {"short", "short", 40, 40, true},
      {long_reply, long_reply, 80, 100, false},
      {long_reply, long_reply + "more", 100, 100, false},
      {long_reply + "\x1b[31mred\x07", long_reply + "\x1b[31mred\x07", 60, 60, true},
      {"", "", 100, 100, false},
  };
  for (const Case& c : cases) {
    for (const std::optional<StepStamp>& s : {std::optional<StepStamp>(), std::optional<StepStamp>(stamp)}) {
      const TranscriptItem item = ReplyItem{c.reply, s};
      ReplyLayout ahead = reply_layout_ahead(c.ahead, c.ahead_width);
      EXPECT_EQ(transcript_paint(item, c.width, &ahead), transcript_paint(item, c.width)) << c.reply.size();
      EXPECT_EQ(ahead.text.empty(), c.taken || c.ahead.empty()) << c.reply.size();
    }
  }
  // Another kind of item leaves the layout for the reply.
  ReplyLayout ahead = reply_layout_ahead(long_reply, 100);
  EXPECT_EQ(transcript_paint(YourMessageItem{long_reply, false}, 100, &ahead),
            transcript_paint(YourMessageItem{long_reply, false}, 100));
  EXPECT_EQ(ahead.text, long_reply);
  EXPECT_FALSE(ahead.lines.empty());
}

TEST(transcript_conversation, ReplyStampBesideOrBelow) {
  const StepStamp stamp{"qwen3", 1'234'567, 0, 3, 3, false};
  const auto beside = transcript_paint(ReplyItem{"short", stamp}, 100);
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_EQ(spans_joined_text(beside[1].right), "step 3 \u00B7 qwen3 \u00B7 1.235 credits");
  EXPECT_EQ(beside[1].right.back().kind, ColourKind::Amber);
  const auto below = transcript_paint(ReplyItem{std::string(85, 'x'), stamp}, 100);
  ASSERT_EQ(below.size(), 3u);
  EXPECT_TRUE(below[2].left.empty());
  EXPECT_FALSE(below[2].right.empty());
  const auto empty = transcript_paint(ReplyItem{"", testing::free_stamp(2)}, 100);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(spans_joined_text(empty[1].right), "step 2");
}

TEST(transcript_conversation, TurnDoneCostParts) {
  TurnDoneItem done{2, TestsRun::Passed, 3, 125'000, false, 0, 7, {}};
  EXPECT_EQ(mode_lines(done)[1], " DONE  (^_^)  2 files changed \u00B7 the tests pass \u00B7 3 steps \u00B7 0.125 credits \u00B7 7 s");
  done.free_place = true;
  done.micro_credits = 0;
  EXPECT_EQ(mode_lines(done)[1], " DONE  (^_^)  2 files changed \u00B7 the tests pass \u00B7 3 steps \u00B7 7 s");
  done.micro_dollars = 1'500'000;
  done.tests = TestsRun::NotRun;
  done.files_changed = 1;
  EXPECT_EQ(mode_lines(done)[1], " DONE  (^_^)  1 file changed \u00B7 3 steps \u00B7 $1.50 estimated \u00B7 7 s");
}

TEST(transcript_calls, CommandRunLineAndTail) {
  CommandRunItem run{"cargo test", false, true, false, false, 0, 59.5, 3, {"ok"}, testing::free_stamp(3)};
  const auto lines = mode_lines(run);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with(" RUN   cargo test  in the sandbox \u00B7 1 min \u00B7 exit 0  "));
  EXPECT_TRUE(lines[1].ends_with("  step 3"));
  EXPECT_EQ(lines[2], "          3 lines before");
  EXPECT_EQ(lines[3], "          ok");
  run.timed_out = true;
  const auto painted = transcript_paint(run, 100);
  bool alert = false;
  for (const StyledSpan& s : painted[1].left)
    if (s.text == "past its time limit") alert = s.kind == ColourKind::Alert;
  EXPECT_TRUE(alert);
  run.timed_out = false;
  run.duration = 0.4;
  run.exit_code = std::nullopt;
  EXPECT_TRUE(any_line_holds(mode_lines(run), "0 s \u00B7 ended by a signal"));
}

TEST(transcript_calls, CountsOfLinesNotShown) {
  std::vector<ChangeLine> excerpt;
  for (std::uint64_t i = 0; i < 12; ++i) excerpt.push_back({i + 1, "x", '+'});
  FileWriteItem edit{"a.rs", false, 30, 10, excerpt, std::nullopt};
  EXPECT_EQ(mode_lines(edit).back(), "          28 more changed lines");
  edit.excerpt.clear();
  EXPECT_EQ(mode_lines(edit).size(), 2u);
  std::string output;
  for (int i = 0; i < 401; ++i) output += "l\n";
  EXPECT_EQ(mode_lines(WholeOutputItem{"x", output}).back(), "          1 more line after these");
  output.resize(800);
  EXPECT_EQ(mode_lines(WholeOutputItem{"x", output}).size(), 402u);
}

TEST(transcript_calls, BackgroundOutcomeKinds) {
  const struct {
    const char* outcome;
    ColourKind kind;
  } cases[] = {{"exit 0", ColourKind::Muted},       {"exit 10", ColourKind::Alert}, {"exit", ColourKind::Muted},
               {"ended by a signal", ColourKind::Alert}, {"past its time limit", ColourKind::Alert}};
  for (const auto& c : cases) {
    const auto lines = transcript_paint(BackgroundCommandItem{"job", "make", std::string(c.outcome), false, 1, 0, {}, {}}, 100);
    EXPECT_EQ(lines[1].left.back().kind, c.kind) << c.outcome;
  }
}

TEST(transcript_asks, StopAdviceAndTheUnknownStatus) {
  const auto lines = mode_lines(StopItem{"server error <unknown status code>: your server answered 503: busy"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], " STOP  server error: your server answered 503: busy");
  EXPECT_EQ(lines[2], "       it's busy: send your message again in a moment, or /model moves the task");
  EXPECT_EQ(transcript_paint(StopItem{"x"}, 100)[1].left[1].kind, ColourKind::Alert);
}

// The report's check words by ledger record, and the word on the witnesses'
// next signing whenever a record waits for it.
TEST(transcript_report, CheckWordsAndTheNextSigning) {
  const TaskReportItem report{"fix", {}, {{1, "this computer", 0, 1, 1, 0, 7}, {2, "a Mac", 0, 1, 1, 0, 8}, {3, "a Mac", 0, 1, 1, 0, std::nullopt}},
                              {{7, LedgerState::Checked, 3, ""}, {9, LedgerState::Pending, 0, ""}}};
  const auto lines = mode_lines(report);
  EXPECT_TRUE(any_line_holds(lines, "3        7  checked")) << "a checked row gives its witnesses";
  EXPECT_TRUE(any_line_holds(lines, "8  not checked"));
  EXPECT_TRUE(any_line_holds(lines, "  no entry"));
  EXPECT_TRUE(any_line_holds(lines, "An entry not yet signed by the witnesses is in their next signing"))
      << "a pending record of the task, though no row names it";
  TaskReportItem none_pending = report;
  none_pending.ledger.pop_back();
  EXPECT_FALSE(any_line_holds(mode_lines(none_pending), "next signing"));
}

// An install run outside only for its download: what runs outside and what
// runs afterwards in the sandbox each in their own words; wholly outside, one
// sentence.
TEST(transcript_asks, AnOutsideCardSaysWhatRunsOutsideAndWhatInTheSandbox) {
  namespace card = agent::runner::card;
  card::Outside download;
  download.command = "npm install esbuild";
  download.package = "npm";
  download.downloads_only = true;
  download.steps = {"npm install esbuild --ignore-scripts", "npm rebuild esbuild"};
  download.runs = {"npm rebuild esbuild"};
  card::Outside whole;
  whole.command = "make deploy";
  card::Outside install = download;
  install.downloads_only = false;
  install.steps = {"npm install esbuild"};
  install.runs.clear();
  // The program named is the one the command starts, not the manager's kind.
  card::Outside through_python;
  through_python.command = "python3 -m pip install rq";
  through_python.package = "pip";
  through_python.steps = {through_python.command};
  const struct {
    card::Outside card;
    std::vector<std::string> lines;
  } cases[] = {
      {download,
       {" ASK   Run npm's script once outside the sandbox?", "       npm install esbuild.",
        "       Outside, as you, with the internet, only the download: npm install esbuild --ignore-scripts",
        "       Then in the sandbox, with no internet, what it fetched runs: npm rebuild esbuild"}},
      {whole, {" ASK   Run make deploy once outside the sandbox?", "       It runs as you, with the internet and your home folder."}},
      {install,
       {" ASK   Run npm's script once outside the sandbox?", "       npm install esbuild.",
        "       Outside, it runs as you, with the internet and your home folder: npm install esbuild"}},
      {through_python,
       {" ASK   Run python3's script once outside the sandbox?", "       python3 -m pip install rq.",
        "       Outside, it runs as you, with the internet and your home folder: python3 -m pip install rq"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = mode_lines(QuestionCardItem{c.card, 1});
    lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
    EXPECT_EQ(lines, c.lines) << c.card.command;
  }
}

TEST(transcript_header, PictureWidthAndPlaces) {
  SessionHeaderItem header{"~/proj", "your server lab", "m", "low", HeaderMode::Ask, 2'000'000, false, 0, false, false};
  const auto has_picture = [&](std::uint16_t width) {
    for (const WrappedLine& line : transcript_paint(header, width))
      for (const StyledSpan& s : line.left)
        if (s.kind == ColourKind::OnBarkBold) return true;
    return false;
  };
  EXPECT_TRUE(has_picture(90));
  EXPECT_FALSE(has_picture(89));
  for (const WrappedLine& line : transcript_paint(header, 200)) EXPECT_EQ(line_display_width(line.left), 105u);
  const auto at_100 = mode_lines(header);
  EXPECT_TRUE(any_line_holds(at_100, "On your server, tovrin can't see where the model runs"));
  EXPECT_TRUE(any_line_holds(at_100, "works on this folder a step at a time; tovrin charges nothing "));
  header.place = "grove home";
  const auto grove = mode_lines(header);
  EXPECT_TRUE(any_line_holds(grove, "works on this folder a step at a time; free in your private group "));
  EXPECT_FALSE(any_line_holds(grove, "budget"));
  header.compact = true;
  const auto compact = transcript_paint(header, 60);
  EXPECT_NE(spans_joined_text(compact[1].left).find("tovrin code"), std::string::npos);
}

// A tree's names, of any width, keep a blank before their details, and the
// details of one tree start in one column, on the screen and in line mode.
TEST(transcript_work, TreeNamesNeverRunIntoTheirDetails) {
  for (std::size_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const std::string name(n, 'n');
    const TreeViewItem item{"proj", {{"skills", "none"}, {name, "hello: 2 steps"}, {"git", "on main"}}};
    std::vector<std::size_t> columns;
    for (const std::string& line : mode_lines(item)) {
      const std::size_t branch = line.find("\u2500 ");
      if (branch == std::string::npos) continue;
      const std::string_view rest = std::string_view(line).substr(branch + std::string_view("\u2500 ").size());
      const std::size_t blank = rest.find(' ');
      ASSERT_NE(blank, std::string_view::npos) << line;
      const std::size_t detail = rest.find_first_not_of(' ', blank);
      ASSERT_NE(detail, std::string_view::npos) << line;
      EXPECT_GE(detail, std::max<std::size_t>(7, n + 1)) << line;
      columns.push_back(detail);
    }
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0], columns[1]);
    EXPECT_EQ(columns[1], columns[2]);
    // Painted narrow, a long detail wraps under its own column.
    std::string words;
    for (int i = 0; i < 30; ++i) words += "word ";
    const TreeViewItem wraps{"proj", {{name, words}}};
    const std::vector<WrappedLine> painted = transcript_paint(wraps, 40);
    std::size_t at = 0;
    while (at < painted.size() && spans_joined_text(painted[at].left).find("\u2514\u2500 " + name + " ") == std::string::npos) ++at;
    ASSERT_LT(at + 1, painted.size());
    const std::string next = spans_joined_text(painted[at + 1].left);
    EXPECT_EQ(next.find_first_not_of(' '), 10 + std::max<std::size_t>(7, n + 1)) << next;
  }
  // Names up to six columns wide keep the seven-column field.
  const auto short_names = mode_lines(TreeViewItem{"src", {{"main", "the entry"}}});
  EXPECT_TRUE(any_line_holds(short_names, "\u2514\u2500 main   the entry")) << short_names.back();
}

TEST(transcript_cleaning, OutsideTextNeverCarriesATerminalSequence) {
  const std::string hostile = "look \x1b]52;c;ZWNobyBoaQ==\x07 and \x1b[2J done\r\nnext \xc2\x9b" "31m line \xff";
  std::vector<TranscriptItem> items{ReplyItem{hostile, std::nullopt}, YourMessageItem{hostile, false},
                                    CommandRunItem{hostile, false, false, false, false, 1, 1, 0, {hostile}, std::nullopt},
                                    WholeOutputItem{hostile, hostile}, StopItem{hostile},
                                    SessionHeaderItem{hostile, hostile, hostile, hostile, HeaderMode::Go, 0, false, 0, false, false},
                                    QuestionCardItem{agent::runner::card::Command{hostile, hostile, {}, {}}, 0}};
  for (const TranscriptItem& item : items)
    for (std::uint16_t width : {100, 80})
      for (const WrappedLine& line : transcript_paint(item, width))
        for (const SpanLine* spans : {&line.left, &line.right})
          for (const StyledSpan& s : *spans) {
            EXPECT_EQ(s.text.find('\x1b'), std::string::npos) << s.text;
            EXPECT_EQ(s.text.find('\x07'), std::string::npos) << s.text;
            EXPECT_EQ(s.text.find("\xc2\x9b"), std::string::npos) << s.text;
            EXPECT_EQ(s.text.find('\n'), std::string::npos) << s.text;
          }
  expect_transcript_golden("reply_escapes", golden_text(ReplyItem{hostile, std::nullopt}));
}

TEST(transcript_widths, EveryKindAndCardPaintsAtWidthZero) {
  for (const auto& [name, item] : testing::sample_items())
    for (std::uint16_t width : {0, 1, 2, 17, 40})
      EXPECT_FALSE(transcript_paint(item, width).empty()) << name << " at " << width;
  for (const auto& card : testing::sample_cards()) {
    EXPECT_GE(card_draw(card, true, 0).size(), 1u) << card.index();
    EXPECT_GE(transcript_paint(QuestionCardItem{card, 0}, 0).size(), 2u) << card.index();
  }
  // No kind carries U+00A0 of the painter's making out of the painter.
  for (const auto& [name, item] : testing::sample_items())
    for (const WrappedLine& line : transcript_paint(item, 40))
      EXPECT_EQ(spans_joined_text(line.left).find("\u00A0"), std::string::npos) << name;
}

TEST(transcript_words, ADefinitionIsTwoSpacesAsWritten) {
  struct Case {
    std::string line;
    ColourKind kind;
  };
  const Case cases[] = {
      {"  what AI costs", ColourKind::Text},    // a definition
      {"\twhat AI costs", ColourKind::Muted},   // a tab is no two spaces, though it paints as four
      {" \twhat AI costs", ColourKind::Muted},
      {"credits", ColourKind::Muted},           // a heading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<WrappedLine> painted = transcript_paint(WordsListItem{{c.line}}, 80);
    ASSERT_FALSE(painted.empty());
    const WrappedLine& last = painted.back();
    ASSERT_FALSE(last.left.empty());
    EXPECT_EQ(last.left.back().kind, c.kind);
  }
}

}  // namespace
}  // namespace tovrin::tui
