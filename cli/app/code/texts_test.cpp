// Short texts, rows, gists and task summaries.
#include "cli/app/code/texts.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::code {
namespace {

using TextsJson = nlohmann::json;

TEST(CreditsShortText, TwoSignificantDigitsBelowAHundredthThenHundredths) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},          {7, "0.000007"},   {45, "0.000045"},   {123, "0.00012"},   {125, "0.00013"},
      {999, "0.001"},    {1234, "0.0012"},  {9949, "0.0099"},   {9950, "0.01"},     {9999, "0.01"},
      {10000, "0.01"},   {14999, "0.01"},   {15000, "0.02"},    {123456, "0.12"},   {1000000, "1"},
      {1004999, "1"},    {1005000, "1.01"}, {1100000, "1.1"},   {2994999, "2.99"},  {2995000, "3"},
      {12345678, "12.35"}, {250000000, "250"}};
  for (const auto& [micros, text] : cases) EXPECT_EQ(credits_short_text(micros), text) << micros;
  EXPECT_FALSE(credits_short_text(UINT64_MAX).empty());
}

TEST(ReplyGistLine, TheLastMeaningfulLine) {
  EXPECT_EQ(reply_gist_line("All tests pass.\n\n- Fixed the parser\n"), "Fixed the parser");
  EXPECT_EQ(reply_gist_line("## Use `run` now"), "Use run now");
  EXPECT_EQ(reply_gist_line("```\n\n```\n"), std::nullopt);
  EXPECT_EQ(reply_gist_line("x\n```sh\nmake\n```"), "make");
  EXPECT_EQ(reply_gist_line(std::string(200, 'a'))->size(), 200u);
  EXPECT_EQ(*reply_gist_line(std::string(201, 'a')), std::string(199, 'a') + "…");
}

TEST(TaskRecordSummary, StateAndWordsFromTheLines) {
  EXPECT_EQ(task_record_summary({}).words, "it ended without a word");
  auto s = task_record_summary({TextsJson{{"record", "reply"}, {"text", "done it\n- Fixed"}, {"step", 3}},
                                TextsJson{{"record", "waiting"}, {"call", "c1"}, {"what", "run make?"}},
                                TextsJson{{"record", "task_done"}, {"outcome", "done"}}});
  EXPECT_EQ(s.state, "needs_you");
  EXPECT_EQ(s.words, "waits for your answer: run make?");
  EXPECT_EQ(s.last_step, 3u);
  auto done = task_record_summary({TextsJson{{"record", "reply"}, {"text", "- Fixed"}, {"cost", {{"micro_credits", 5}}}},
                                   TextsJson{{"record", "waiting"}, {"what", "ignored without a call"}},
                                   TextsJson{{"record", "task_done"}, {"outcome", "done"}},
                                   TextsJson{{"record", "message"}}});
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.words, "Fixed");
  EXPECT_FALSE(done.finished);
  EXPECT_EQ(done.side_cost_micro_credits, 5u);
  auto error = task_record_summary({TextsJson{{"record", "step_failed"}, {"error", "first"}},
                                    TextsJson{{"record", "step_failed"}, {"error", "second"}},
                                    TextsJson{{"record", "task_done"}, {"outcome", "error"}}});
  EXPECT_EQ(error.words, "second");
  EXPECT_EQ(task_record_summary({TextsJson{{"record", "task_done"}, {"outcome", "error"}}}).words, "an error");
  EXPECT_EQ(task_record_summary({TextsJson{{"record", "task_done"}, {"outcome", "budget"}}}).words, "out of budget");
}

}  // namespace
}  // namespace tovrin::app::code
