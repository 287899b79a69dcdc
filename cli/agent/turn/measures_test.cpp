// Small measures, texts, line helpers and the reading of a command's outcome.
#include "cli/agent/turn/measures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "cli/agent/turn/lines.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;

TEST(Measures, PictureBytesTokensAndSaturation) {
  const std::string picture = "data:image/png;base64," + std::string(4'978, 'A');
  const json::Json value{{"url", picture}, {"other", json::Json::array({"data:image", "DATA:IMAGE/png;x"})}};
  EXPECT_EQ(picture_bytes_in_json(value), 5'000u);
  EXPECT_EQ(token_estimate_for_bytes(10, 1.0), 4u);
  EXPECT_EQ(token_estimate_for_bytes(10, 0.5), 2u);
  EXPECT_EQ(token_estimate_for_bytes(0, 1.0), 0u);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(token_estimate_for_bytes(max, 3.5), max);
  EXPECT_EQ(saturating_count(-3.0), 0u);
  EXPECT_EQ(saturating_count(1e30), max);
  EXPECT_EQ(saturating_add(max - 1, 5), max);
  EXPECT_EQ(saturating_mul(max / 2, 3), max);
}

TEST(Measures, NumbersAndCutTexts) {
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1'000), "1,000");
  EXPECT_EQ(format_thousands(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
  EXPECT_EQ(format_micro_credits(1'500'000), "1.5");
  EXPECT_EQ(format_micro_credits(2'000'000), "2");
  EXPECT_EQ(format_micro_credits(250), "0.00025");
  EXPECT_EQ(format_micro_credits(0), "0");
  const std::string sixty_wide(60, 'a');
  std::string sixty_multibyte;
  for (int i = 0; i < 60; ++i) sixty_multibyte += "é";
  EXPECT_EQ(text_cut_60(sixty_wide), sixty_wide);
  EXPECT_EQ(text_cut_60(sixty_multibyte), sixty_multibyte);
  EXPECT_EQ(text_cut_60(sixty_wide + "b"), sixty_wide + "…");
  EXPECT_EQ(loop_check_hash("same"), loop_check_hash("same"));
  EXPECT_NE(loop_check_hash("same"), loop_check_hash("other"));
  EXPECT_EQ(epoch_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(epoch_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'234))), 1'234u);
}

TEST(Lines, PatchMarksAndNotesFiles) {
  using Mark = std::optional<std::pair<char, std::string>>;
  EXPECT_EQ(patch_line_mark("+"), (Mark{{'+', ""}}));
  EXPECT_EQ(patch_line_mark("-x"), (Mark{{'-', "x"}}));
  EXPECT_EQ(patch_line_mark(" x"), Mark{});
  EXPECT_EQ(patch_line_mark("***"), Mark{});
  EXPECT_EQ(patch_line_mark(""), Mark{});

  tovrin::testing::TempDir dir;
  const auto write = [&](const char* name, const std::string& text) { std::ofstream(dir.path() / name) << text; };
  write("a.md", "one\ntwo\n");
  write("b.md", "one\ntwo");
  write("c.md", "");
  write("d.md", "\xff\xfe");
  write("e.md", "one\n");
  write("f.md", "one\n\nthree\n");
  write("g.md", "one\ntwo\n\n");
  EXPECT_EQ(notes_file_lines(dir.path(), "a.md"), "a.md, 2 lines");
  EXPECT_EQ(notes_file_lines(dir.path(), "e.md"), "e.md, 1 line");
  EXPECT_EQ(notes_file_lines(dir.path(), "f.md"), "f.md, 3 lines");
  EXPECT_EQ(notes_file_lines(dir.path(), "g.md"), "g.md, 3 lines");
  EXPECT_EQ(notes_file_lines(dir.path(), "b.md"), "b.md, 2 lines");
  EXPECT_EQ(notes_file_lines(dir.path(), "c.md"), "c.md, 0 lines");
  EXPECT_EQ(notes_file_lines(dir.path(), "d.md"), std::nullopt);
  EXPECT_EQ(notes_file_lines(dir.path(), "missing.md"), std::nullopt);
}

ToolOutcome outcome(std::string output, std::optional<int> code, bool timed_out = false, bool stopped = false) {
  ToolOutcome o;
  o.output = std::move(output);
  o.exit_code = code;
  o.timed_out = timed_out;
  o.stopped = stopped;
  return o;
}

TEST(RunResults, WordsMaskedTimingsAndTellingLines) {
  EXPECT_EQ(run_result_words(outcome("", 1, true)), "it ran past its time");
  EXPECT_EQ(run_result_words(outcome("", std::nullopt, false, true)), "you stopped it");
  EXPECT_EQ(run_result_words(outcome("", 2)), "exit 2");
  EXPECT_EQ(run_result_words(outcome("", std::nullopt)), "ended by a signal");

  EXPECT_EQ(output_timings_masked("took 12.5 s, 3ms and 2 Minutes at 00:01:23.5\r\nran 12 tests\n"),
            "took #, # and # at #\nran 12 tests");
  EXPECT_EQ(output_timings_masked("ok 1.2s\nfail"), output_timings_masked("ok 9.9s\nfail"));
  EXPECT_EQ(output_timings_masked("in 5µs"), "in #");

  EXPECT_EQ(output_telling_line("  \n\n"), "(no output)");
  EXPECT_EQ(output_telling_line("a\nb\nan error here\nd\nFAIL x\n"), "an error here");
  EXPECT_EQ(output_telling_line("first\n  last  \n"), "last");
  // Unicode spaces are white space too: a line of them is empty, and they go from a line's ends.
  EXPECT_EQ(output_telling_line("first\n\u00a0\u3000\n"), "first");
  EXPECT_EQ(output_telling_line("\u2003last one\u00a0\n"), "last one");
  const std::string hundred(100, 'e');
  EXPECT_EQ(output_telling_line(hundred), hundred);
  EXPECT_EQ(output_telling_line(hundred + "f"), std::string(99, 'e') + "…");
}

TEST(RunResults, EventsOfARunAndAStep) {
  const events::CommandRan ran = command_run_event("make test", true, false, outcome("1\n2\n3\n4\n" + std::string(250, 'z'), 0));
  EXPECT_THAT(ran.tail, ElementsAre("3", "4", std::string(200, 'z')));
  EXPECT_EQ(ran.more, 2u);
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(ran.tests);
  const events::CommandRan signal = command_run_event("x", false, true, outcome("", std::nullopt));
  EXPECT_TRUE(signal.tail.empty());
  EXPECT_FALSE(signal.code);
  const events::CommandRan blank = command_run_event("x", false, true, outcome("  \n\n\t\n", 0));
  EXPECT_TRUE(blank.tail.empty()) << "blank lines alone make no tail";
  EXPECT_EQ(blank.more, 0u);

  StepUsage usage;
  usage.read = 10;
  usage.written = 5;
  usage.micro_credits = 70;
  usage.place = "this computer";
  usage.machine = "m1";
  const events::StepDone done = step_cost_event(3, usage);
  EXPECT_EQ(done.step, 3u);
  EXPECT_EQ(done.tokens, (StepTokens{10, 5, 0}));
  EXPECT_EQ(done.cost_micro_credits, 70u);
  EXPECT_EQ(done.machine, "m1");
  EXPECT_EQ(turn_event_check_result("true", "passed", 0, true, 0), (events::Goal{"true", "passed", 0, true, 0}));
}

}  // namespace
}  // namespace tovrin::agent
