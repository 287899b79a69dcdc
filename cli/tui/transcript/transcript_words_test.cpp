// The small words and layout pieces of the transcript, the place words, the
// task and attempts cards, the away summary and the stop advice.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/transcript/call_cards.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui {
namespace {

std::vector<std::string> line_texts(const std::vector<WrappedLine>& lines) {
  std::vector<std::string> out;
  for (const WrappedLine& l : lines) out.push_back(line_plain_text(l, 100));
  return out;
}

TEST(transcript_place_words, LabelsWordsAndValidity) {
  const struct {
    const char* key;
    const char* label;
    const char* where;
    bool valid;
  } cases[] = {
      {"this computer", "this computer", "on this computer", true},
      {"your server", "your server", "on your server", true},
      {"your server  lab box ", "your server \u00B7 lab box", "on your server \u00B7 lab box", true},
      {"your server ", "your server ", "in your server ", false},
      {"provider", "provider", "in provider", true},
      {"provider anthropic", "Anthropic", "on Anthropic", true},
      {"provider  xai ", "xAI", "on xAI", true},
      {"provider Anthropic", "Anthropic", "on Anthropic", true},
      {"provider my model", "provider my model", "in provider my model", false},
      {"Dozovo", "public network", "on the public network", false},
      {"grove family", "private group family", "in private group family", false},
      {"grove ", "private group ", "in private group ", false},
      {"", "", "in ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_label_words(c.key), c.label) << c.key;
    EXPECT_EQ(place_where_words(c.key), c.where) << c.key;
    EXPECT_EQ(place_label_is_valid(c.key), c.valid) << c.key;
    // After a model's name: the where-words of a place the person reaches
    // directly and of the public network, else "in" and the label.
    const std::string with_model = model_with_place_words("m", std::string(c.key));
    if (c.valid || c.key == std::string_view("Dozovo")) EXPECT_EQ(with_model, std::string("m ") + c.where) << c.key;
    else EXPECT_EQ(with_model, std::string("m in ") + c.label) << c.key;
  }
  EXPECT_EQ(model_with_place_words("m", std::nullopt), "m");
  // The model goes by its short name, with a place and without.
  EXPECT_EQ(model_with_place_words("org/second", std::nullopt), "second");
  EXPECT_EQ(model_with_place_words("org/second", std::string("Dozovo")), "second on the public network");
  EXPECT_EQ(place_label_provider("provider  xai "), "xai");
  EXPECT_EQ(place_label_provider("provider a b"), std::nullopt);
  for (const auto& [key, shown] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"grove home", "private group home"},
           {"somewhere else", "somewhere else"},
           {"your server lab", "your server \u00b7 lab"},
           {"provider xai", "xAI"},
           // No name after the prefix: no place, so the key as it was.
           {"grove ", "grove "},
           {"grove   ", "grove   "},
           {"your server ", "your server "},
           {"provider", "provider"}})
    EXPECT_EQ(place_label_or_text(key), shown) << key;
  EXPECT_EQ(place_parse_your_server("your server lab"), "lab");
  EXPECT_EQ(place_parse_your_server("your server  "), std::nullopt);
}

TEST(transcript_place_words, LabelsReadBackByKindAndTrimmedName) {
  using K = PlaceLabel::Kind;
  const std::pair<std::string_view, std::optional<PlaceLabel>> cases[] = {
      {"Dozovo", PlaceLabel{K::Public, ""}},
      {"dozovo", std::nullopt},
      {" Dozovo", std::nullopt},
      {"Dozovo ", std::nullopt},
      {"this computer", PlaceLabel{K::ThisComputer, ""}},
      {"This computer", std::nullopt},
      {"this computer ", std::nullopt},
      {"your server", std::nullopt},
      {"your server   ", std::nullopt},
      {"your server   my box ", PlaceLabel{K::Server, "my box"}},
      {"your server\tlab", std::nullopt},
      {"provider anthropic", PlaceLabel{K::Provider, "anthropic"}},
      {"provider  xai\u00A0", PlaceLabel{K::Provider, "xai"}},
      {"provider a\tb", PlaceLabel{K::Provider, "a\tb"}},
      {"provider", std::nullopt},
      // A provider's name with a blank inside goes on to the group rule, which it fails.
      {"provider my model", std::nullopt},
      {"grove home lab", PlaceLabel{K::Group, "home lab"}},
      {"grove  home\u3000", PlaceLabel{K::Group, "home"}},
      {"grove", std::nullopt},
      {"grove   ", std::nullopt},
      // The rules go in order: a server's name may read like another place.
      {"your server provider x", PlaceLabel{K::Server, "provider x"}},
      {"your server grove x", PlaceLabel{K::Server, "grove x"}},
      {"", std::nullopt},
  };
  for (const auto& [label, read] : cases) EXPECT_EQ(place_parse_label(label), read) << label;
}

TEST(transcript_place_words, Amounts) {
  const std::pair<std::uint64_t, std::string> dollars[] = {
      {0, "$0"}, {49, "$0"}, {50, "$0.0001"}, {1'234, "$0.0012"}, {500'000, "$0.5"}, {999'950, "$1"},
      {999'999, "$1"}, {1'000'000, "$1.00"}, {1'004'999, "$1.00"}, {1'500'000, "$1.50"},
      // Ties go as the double's own digits do: 1.005 is a little under, 1.125 is exact and goes to even.
      {1'005'000, "$1.00"}, {1'125'000, "$1.12"}, {1'135'000, "$1.14"}, {150, "$0.0001"}, {250, "$0.0003"},
      {UINT64_MAX, "$18446744073709.55"}};
  for (const auto& [m, text] : dollars) EXPECT_EQ(dollars_from_micro(m), text) << m;
  const std::pair<std::uint64_t, std::string> credits[] = {
      {0, "0"},          {7, "0.000007"},   {45, "0.000045"},   {123, "0.00012"},   {125, "0.00013"},
      {999, "0.001"},    {1234, "0.0012"},  {9949, "0.0099"},   {9950, "0.01"},     {9999, "0.01"},
      {10000, "0.01"},   {14999, "0.01"},   {15000, "0.02"},    {123456, "0.12"},   {1000000, "1"},
      {1004999, "1"},    {1005000, "1.01"}, {1100000, "1.1"},   {2994999, "2.99"},  {2995000, "3"},
      {12345678, "12.35"}, {250000000, "250"}};
  for (const auto& [m, text] : credits) EXPECT_EQ(credits_short_text(m), text) << m;
  EXPECT_FALSE(credits_short_text(UINT64_MAX).empty());
  EXPECT_EQ(credits_three_places(1'234'567), "1.235");
  EXPECT_EQ(credits_three_places(1'500), "0.002");
  EXPECT_EQ(credits_three_places(1'999'500), "2.000");
  EXPECT_EQ(credits_three_places(499), "0.000");
  EXPECT_FALSE(credits_three_places(UINT64_MAX).empty());
}

TEST(transcript_layout, SmallWords) {
  EXPECT_EQ(count_words(0, "step", "steps"), "0 steps");
  EXPECT_EQ(count_words(1, "step", "steps"), "1 step");
  const std::pair<std::uint64_t, std::string> seconds[] = {{0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {61, "1 min 1 s"}, {3600, "60 min"}};
  for (const auto& [s, text] : seconds) EXPECT_EQ(seconds_words(s), text);
  EXPECT_EQ(join_words({}), "");
  EXPECT_EQ(join_words({"a"}), "a");
  EXPECT_EQ(join_words({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(tokens_short(999), "999");
  EXPECT_EQ(tokens_short(1000), "1.0k");
  EXPECT_EQ(tokens_short(1500), "1.5k");
  EXPECT_EQ(tokens_short(12'000), "12.0k");
  EXPECT_EQ(tokens_short(1150), "1.1k");  // 1.15 as a double is a little under
  EXPECT_EQ(added_removed_text(3, 1), "  +3 \u22121");
  EXPECT_EQ(rounded_seconds(59.5), 60u);
  EXPECT_EQ(rounded_seconds(0.4), 0u);
  EXPECT_EQ(rounded_seconds(-3), 0u);
  EXPECT_EQ(rounded_seconds(std::nan("")), 0u);
}

TEST(transcript_layout, StepStamps) {
  EXPECT_TRUE(step_stamp(std::nullopt).empty());
  const struct {
    StepStamp stamp;
    std::string text;
    ColourKind last;
  } cases[] = {
      {{"", 0, 0, 3, 3, true}, "step 3", ColourKind::Muted},
      // Nothing charged at a free place: the steps and the name, the dots before an amount dropped.
      {{"m", 0, 0, 2, 4, true}, "steps 2\u20134 \u00B7 m", ColourKind::Muted},
      {{"m \u00B7 ", 0, 0, 5, 5, true}, "step 5 \u00B7 m", ColourKind::Muted},
      {{"m", 0, 1234, 3, 3, false}, "step 3 \u00B7 m \u00B7 $0.0012", ColourKind::Muted},
      {{"", 1500, 0, 3, 3, true}, "step 3 \u00B7 0.002 credits", ColourKind::Amber},
      {{"m", 0, 0, 3, 3, false}, "step 3 \u00B7 m \u00B7 0.000 credits", ColourKind::Amber},
  };
  for (const auto& c : cases) {
    const SpanLine spans = step_stamp(c.stamp);
    EXPECT_EQ(spans_joined_text(spans), c.text);
    EXPECT_EQ(spans.back().kind, c.last) << c.text;
  }
}

TEST(transcript_layout, GutterRightPartAndItsOverflow) {
  // A right part beside a short body, then below a long body in a narrow window.
  const SpanLine right{{"steps 2\u20134 \u00B7 a model name \u00B7 ", ColourKind::Muted}, {"0.125 credits", ColourKind::Amber}};
  const auto beside = gutter_line("RUN", ColourKind::MutedBold, {{"make", ColourKind::Text}}, right, 100);
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(beside[0].right, right);
  const SpanLine long_body{{std::string(60, 'x') + " " + std::string(30, 'y'), ColourKind::Text}};
  const auto below = gutter_line("RUN", ColourKind::MutedBold, long_body, right, 60);
  ASSERT_GE(below.size(), 3u);
  EXPECT_TRUE(below.back().left.empty());
  EXPECT_TRUE(below[0].right.empty());
  // A short head that still passes the room a wide right part leaves goes
  // alone on its row, the right part below, so the row never passes the width.
  const SpanLine wide{{std::string(25, 'r'), ColourKind::Muted}};
  const auto narrow_room = gutter_line("ASK", ColourKind::MutedBold, {{"abcdefgh", ColourKind::Text}}, wide, 40);
  ASSERT_GE(narrow_room.size(), 2u);
  EXPECT_TRUE(narrow_room[0].right.empty());
  for (const WrappedLine& l : narrow_room) EXPECT_LE(line_display_width(l.left) + line_display_width(l.right), 40u) << line_plain_text(l, 100);
  // Pieces of the right part re-flowed at max(10, width − 8), never parted.
  const auto flowed = line_texts(dot_parts_lines(right, 30));
  EXPECT_EQ(flowed.size(), 3u);
  const auto cut = dot_parts_lines({{"abcdefghijklmnop", ColourKind::Muted}}, 18);
  EXPECT_EQ(spans_joined_text(cut[0].right), "abcdefghi\u2026");
  EXPECT_EQ(spans_joined_text(cut_words({{"abc def", ColourKind::Text}}, 5)), "abc\u2026");
  EXPECT_EQ(spans_joined_text(cut_words({{"abcdef", ColourKind::Text}}, 4)), "abc\u2026");
  EXPECT_EQ(spans_joined_text(cut_words({{"abc", ColourKind::Text}}, 3)), "abc");
  // The painter's pass: a line whose right part can't fit keeps its left alone.
  const auto painted = transcript_paint(ReadCallItem{{"a.rs"}, StepStamp{"a long model name", 1, 0, 1, 2, false}}, 20);
  for (const WrappedLine& l : painted) EXPECT_LE(line_display_width(l.left) + line_display_width(l.right), 20u) << line_plain_text(l, 100);
}

TEST(transcript_layout, LineModePadsAtLeastTwo) {
  WrappedLine line{{{std::string(120, 'x'), ColourKind::Text}}, {{"r", ColourKind::Muted}}, 0};
  EXPECT_EQ(line_plain_text(line, 100), std::string(120, 'x') + "  r");
  WrappedLine right_only{{}, {{"step 3", ColourKind::Muted}}, 0};
  EXPECT_EQ(line_plain_text(right_only, 100), std::string(93, ' ') + "step 3");
}

TEST(transcript_layout, CommandOutcomeNeverSplits) {
  CommandRunItem run{"a-long-command-name-that-takes-room", false, true, false, false, std::nullopt, 3, 0, {}, std::nullopt};
  const auto lines = line_texts(transcript_paint(run, 60));
  bool whole = false;
  for (const std::string& l : lines) whole = whole || l.find("ended by a signal") != std::string::npos;
  EXPECT_TRUE(whole) << ::testing::PrintToString(lines);
}

TEST(transcript_cards, TaskCards) {
  const auto goal = [](std::uint32_t same) {
    return line_texts(task_card_lines(task_card::Goal{goal_note::FailedAgain{"cargo test", true, 1, same}}, 100));
  };
  EXPECT_EQ(goal(1)[0], " GOAL  cargo test fails (exit 1): tovrin code works on");
  EXPECT_EQ(goal(2)[0], " GOAL  cargo test fails (exit 1): the same way twice in a row; tovrin code works on");
  EXPECT_EQ(goal(3)[0], " GOAL  cargo test fails (exit 1): the same way 3 times in a row; tovrin code works on");
  const auto unfinished =
      line_texts(task_card_lines(task_card::Goal{goal_note::FailedAgain{"make", true, std::nullopt, 1}}, 100));
  EXPECT_EQ(unfinished[0], " GOAL  make fails (it didn't finish): tovrin code works on");
  // After a new message the count of the same failure starts again at 0; the status still says the number.
  const auto status = line_texts(
      task_card_lines(task_card::Goal{goal_note::GoalStatus{"make", 2, std::string("exit 1"), 0}}, 200));
  EXPECT_EQ(status[0],
            " GOAL  make \u00B7 checked twice, the last failing (exit 1), the same way 0 times in a row \u00B7 /goal clear "
            "drops it");
  EXPECT_EQ(names_and_more({"a", "b", "c", "d", "e"}), "a, b and 3 more");
  EXPECT_EQ(names_and_more({}), "no files");
  CheckResult silent{"security", "looks for leaks", "it ran out of steps", {}, "", 0, false};
  CheckResult talky{"style", "reads the style", "", {}, "\n\n  one  \ntwo\n\nthree\nfour\n", 1'234'567, false};
  const auto found = line_texts(task_card_lines(task_card::ChecksFound{{silent, talky}, true}, 100));
  EXPECT_TRUE(found[0].ends_with("1.235 credits"));
  EXPECT_EQ(found[1], "       security (its helper didn't report (it ran out of steps)) \u00B7 looks for leaks");
  EXPECT_EQ(found[3], "         one");
  EXPECT_EQ(found[5], "         three");
  // A report of blanks is still a report: no place is named, and nothing stands under it.
  CheckResult blank{"tests", "runs the tests", "it finished", {}, " \n ", 0, false};
  const auto blank_found = line_texts(task_card_lines(task_card::ChecksFound{{blank}, false}, 100));
  ASSERT_EQ(blank_found.size(), 3u) << ::testing::PrintToString(blank_found);
  EXPECT_EQ(blank_found[1], "       tests (no place named) \u00B7 runs the tests");
  PullRequestPlan plan{"Fix", "\n \n", "fix", "main", std::pair<std::string, std::string>{"origin", "git@x"}, 3, 3, std::nullopt, {}, {}, {}, std::nullopt, "/tmp/pr.md"};
  const auto pr = line_texts(task_card_lines(task_card::PullRequestAsk{plan}, 100));
  EXPECT_EQ(pr[1], "       pushes fix to origin (git@x): 3 commits, none pushed yet");
  EXPECT_NE(std::find(pr.begin(), pr.end(), "       its body: (no body)"), pr.end());
  std::string answer;
  for (int i = 0; i < 31; ++i) answer += "line\n";
  const auto aside = line_texts(task_card_lines(task_card::AsideAnswer{"why?", 4, false, 0, answer}, 100));
  EXPECT_EQ(aside[aside.size() - 2], "       and 1 more lines, in the tree");
  EXPECT_TRUE(aside[0].ends_with("step 4"));
}

TEST(transcript_cards, AttemptsCards) {
  EXPECT_EQ(quoted_first_line("\nsecond"), "\u201C\u201D");
  EXPECT_EQ(quoted_first_line("  fix it  \r\nmore"), "\u201Cfix it\u201D");
  AttemptCompare a{"(^_^) attempt 1", "pass", "+3 \u22121", "0.010", "1 min", "done"};
  AttemptCompare b{"(x_x) attempt 2", "fail", "+9 \u22120", "0.020", "2 min", ""};
  const auto side = attempts_card_lines(attempts_card::SideBySide{"fix", {a, b}}, 100);
  EXPECT_EQ(line_plain_text(side[1], 100).substr(16, 42), std::string("(^_^) attempt 1") + std::string(27, ' '));
  EXPECT_EQ(spans_joined_text(side.back().left).find("nothing") != std::string::npos, true);
  const auto narrow = attempts_card_lines(attempts_card::SideBySide{"fix", {a, b}}, 40);
  EXPECT_EQ(line_plain_text(narrow[1], 100).substr(16, 16), "(^_^) attem\u2026  ");
  const auto list = line_texts(attempts_card_lines(attempts_card::AttemptsList{{{1, {}, false, true}, {2, {"fix it"}, true, true}}}, 100));
  EXPECT_EQ(list[1], "         1  before your first message \u00B7 0 messages \u00B7 its files kept");
  EXPECT_EQ(list[2], "       \u203A 2  \u201Cfix it\u201D \u00B7 1 message \u00B7 the one it's on");
  const auto back = line_texts(attempts_card_lines(attempts_card::WentBack{3, std::vector<std::string>{}}, 100));
  EXPECT_NE(back[0].find("(the files were so already)"), std::string::npos);
  attempts_card::Kept neither;
  neither.numbers = {1, 2};
  neither.message = "fix it";
  EXPECT_NE(line_texts(attempts_card_lines(neither, 100))[0].find("(numbers 1 and 2)"), std::string::npos);
}

TEST(transcript_cards, ComparisonRows) {
  EXPECT_EQ(text_cut_to_width("abcdef", 4), "abc\u2026");
  EXPECT_EQ(text_cut_to_width("abcdef", 6), "abcdef");
  EXPECT_EQ(text_cut_to_width("abcdef", 0), "\u2026");
  const struct {
    const char* label;
    std::vector<std::string> values;
    std::size_t width, first;
    std::string want;
  } cases[] = {
      {"", {"ab", "cd"}, 6, 6, std::string(16, ' ') + "ab      cd"},
      {"tests", {"pass", "fail"}, 6, 6, "       tests    pass    fail"},
      {"", {"abcdefgh", "xy"}, 4, 4, std::string(16, ' ') + "abc\u2026  xy"},
      {"", {"abcdef", "xy"}, 8, 4, std::string(16, ' ') + "abcdef  xy"},
      {"", {"ab"}, 6, 6, std::string(16, ' ') + "ab      "},
      {"changed files", {"ab", "cd"}, 6, 6, "       changed filesab      cd"},
  };
  for (const auto& c : cases) {
    std::vector<StyledSpan> values;
    for (const std::string& v : c.values) values.push_back({v, ColourKind::Text});
    EXPECT_EQ(spans_joined_text(comparison_row(c.label, values, c.width, c.first).left), c.want) << c.values[0];
  }
}

TEST(transcript_cards, AwayAndStopAdvice) {
  EXPECT_EQ(spans_joined_text(away_summary_spans({3, 0, 125'000, std::nullopt, false})), "while you were away: 3 steps, 0.125 credits");
  EXPECT_EQ(spans_joined_text(away_summary_spans({0, 0, 0, std::nullopt, true})), "while you were away: no steps; it's waiting for you");
  EXPECT_EQ(spans_joined_text(away_summary_spans({0, 0, 2'000, std::nullopt, false})), "while you were away: 0.002 credits");
  EXPECT_EQ(spans_joined_text(away_summary_spans({1, 2, 0, true, false})), "while you were away: 1 step, 2 files changed, the tests pass");
  const struct {
    const char* text;
    const char* starts;  // "" for no advice
  } cases[] = {
      {"Lab ANSWERED 401: no", "the key wasn't accepted"},
      {"your server answered 503: busy; try /model", ""},
      {"the server answered 404: not found", ""},
      {"the server answered 404: no such model", "/model lists"},
      {"The Prompt Is Too Long", "the conversation is longer"},
      {"Overloaded", "it's busy"},
      {"nothing to see", ""},
  };
  for (const auto& c : cases) {
    const auto advice = stop_advice(c.text);
    if (*c.starts == 0) EXPECT_EQ(advice, std::nullopt) << c.text;
    else EXPECT_TRUE(advice && advice->starts_with(c.starts)) << c.text;
  }
}

TEST(transcript_cards, QuestionCardHelpers) {
  EXPECT_EQ(helper_words_parse("\u2063helper 2, looks: it's in main"),
            (std::pair<std::string, std::string>{"helper 2, looks", "it's in main"}));
  EXPECT_EQ(helper_words_parse("\u2063helper +2, looks"), (std::pair<std::string, std::string>{"helper +2, looks", ""}));
  EXPECT_EQ(helper_words_parse("\u2063helper x, looks"), std::nullopt);
  EXPECT_EQ(helper_words_parse("\u2063helper 99999999999, looks"), std::nullopt);
  // The number is read by its value: leading zeros are kept as written, and 32 bits is the limit.
  const struct {
    std::string_view number;
    bool helper;
  } numbers[] = {{"000000000007", true}, {"4294967295", true}, {"+04294967295", true}, {"4294967296", false}};
  for (const auto& n : numbers) {
    const auto parsed = helper_words_parse("\u2063helper " + std::string(n.number) + ", looks");
    EXPECT_EQ(parsed.has_value(), n.helper) << n.number;
    if (parsed) {
      EXPECT_EQ(parsed->first, "helper " + std::string(n.number) + ", looks");
    }
  }
  EXPECT_EQ(line_texts(card_asker_line(100, "\u2063helper 2, looks"))[0], "       helper 2, looks asks");
  EXPECT_TRUE(card_asker_line(100, "").empty());
  const auto five = line_texts(undo_loss_lines({"a", "b", "c", "d", "e"}, "it writes over", 100));
  ASSERT_EQ(five.size(), 6u);
  EXPECT_EQ(five.back(), "         and 1 more");
  EXPECT_EQ(never_list_note("no colon"), "A change holds something on the never list: no colon.");
  EXPECT_EQ(note_sentence(""), ".");
  EXPECT_EQ(note_sentence("done."), "Done.");
  // The first letter takes its full capital, which may be two or three characters.
  const struct {
    const char* text;
    const char* want;
  } capitals[] = {
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},
      {"\u00dfe ok", "SSe ok"},              // ß
      {"\ufb01le", "FIle"},                  // the fi ligature
      {"\u0149x", "\u02bcNx"},               // ŉ: apostrophe and N
      {"\u0390", "\u0399\u0308\u0301"},       // ΐ: three characters
      {"1 file", "1 file"},
      {"", ""},
  };
  for (const auto& c : capitals) EXPECT_EQ(capitalise_first(c.text), c.want) << c.text;
  // A change card: 12 lines shown, the rule at width 2 a single space.
  std::vector<ChangeLine> lines;
  for (std::uint64_t i = 0; i < 12; ++i) lines.push_back({i + 1, "x", '+'});
  agent::runner::card::Change change{"write", "a.txt", true, "", lines, {}, std::nullopt};
  auto drawn = line_texts(card_draw(change, true, 100));
  EXPECT_EQ(drawn[0].substr(0, 25), " NEW   a.txt  12 lines   ");
  EXPECT_EQ(drawn.size(), 15u);
  EXPECT_EQ(drawn[14], " ASK   Create a.txt?");
  change.lines.push_back({13, "x", '+'});
  drawn = line_texts(card_draw(change, true, 100));
  EXPECT_EQ(drawn[13], "          1 more line: d shows the whole change");
  change.lines.clear();
  const auto tiny = card_draw(change, true, 2);
  bool rule = false;
  for (const WrappedLine& l : tiny) rule = rule || (l.left.size() == 1 && l.left[0].text == " " && l.left[0].kind == ColourKind::Rule);
  EXPECT_TRUE(rule);
  // The card a hook's note is about comes whole first, its question the first
  // line, then the note; a note on a note nests again, the outer note last.
  const agent::runner::CallCard command = agent::runner::card::Command{"make", "", std::nullopt, std::nullopt};
  const agent::runner::CallCard noted = std::make_shared<const agent::runner::card::Hooked>(
      agent::runner::card::Hooked{"a hook says: careful", command});
  const auto alone = line_texts(card_draw(command, false, 100));
  const auto hooked = line_texts(card_draw(
      std::make_shared<const agent::runner::card::Hooked>(agent::runner::card::Hooked{"and another", noted}), false, 100));
  ASSERT_EQ(hooked.size(), alone.size() + 2);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), hooked.begin()));
  EXPECT_NE(hooked[0].find("Run make?"), std::string::npos) << hooked[0];
  EXPECT_NE(hooked[alone.size()].find("a hook says: careful"), std::string::npos) << hooked[alone.size()];
  EXPECT_NE(hooked[alone.size() + 1].find("and another"), std::string::npos) << hooked[alone.size() + 1];
  const auto budget = line_texts(card_draw(agent::runner::card::Budget{1'999'500, 3'000'000, 1'234'567}, false, 200));
  EXPECT_EQ(budget[0], " STOP  The budget is reached: 2.000 of 3 credits spent, and the next step may cost up to 1.235 "
                       "credits. Your changes stay, and /undo still works.");
  // A pictures card names each picture under its question.
  const auto pictures =
      line_texts(card_draw(agent::runner::card::Pictures{2, "your server lab", 900, {"shot.png", "diagram.jpg"}}, false, 200));
  ASSERT_GE(pictures.size(), 3u);
  EXPECT_EQ(pictures[0], " ASK   Send these 2 pictures to your server lab?");
  EXPECT_EQ(pictures[1], "       shot.png");
  EXPECT_EQ(pictures[2], "       diagram.jpg");
}

TEST(transcript_cards, RunFilesLookalikesHangUnderTheirFile) {
  agent::RunFileChange f;
  f.path = "package.json";
  f.status = "changed";
  f.dependencies = {{"left-pad", "1.0.0", "1.1.0"}, {"lod\x1b" "ahs", std::nullopt, "^4"}};
  f.lookalikes = {std::nullopt,
                  agent::DependencyLookalike{{"lod\x1b" "ahs", "lodash", 0, 1, ""}, {"npm", "lodahs", "lodash", "letters"}}};
  std::vector<WrappedLine> painted;
  run_files_lines({f}, 40, painted);
  const std::vector<std::string> rows = line_texts(painted);
  std::size_t first = 0;
  while (first < rows.size() && !rows[first].starts_with("         lod")) ++first;
  ASSERT_LT(first + 1, rows.size()) << "one warning, wrapped under its file";
  EXPECT_EQ(painted[first].left[1].kind, ColourKind::Alert);
  for (std::size_t i = first; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].substr(0, 9), "         ") << rows[i];
    EXPECT_NE(rows[i][9], ' ') << rows[i];
    EXPECT_LE(text_display_width(rows[i]), 39u) << rows[i];
    EXPECT_EQ(rows[i].find('\x1b'), std::string::npos);
  }
  std::string warning;
  for (std::size_t i = first; i < rows.size(); ++i) warning += rows[i].substr(9) + " ";
  EXPECT_NE(warning.find("is one letter from lodash, which is downloaded far more."), std::string::npos) << warning;
}

}  // namespace
}  // namespace tovrin::tui
