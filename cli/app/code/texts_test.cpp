// Short texts, rows, gists and task summaries.
#include "cli/app/code/texts.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::code {
namespace {

using TextsJson = nlohmann::json;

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
  EXPECT_EQ(s.state, TaskState::needs_you);
  EXPECT_EQ(s.words, "waits for your answer: run make?");
  EXPECT_EQ(s.last_step, 3u);
  auto done = task_record_summary({TextsJson{{"record", "reply"}, {"text", "- Fixed"}, {"cost", {{"micro_credits", 5}}}},
                                   TextsJson{{"record", "waiting"}, {"what", "ignored without a call"}},
                                   TextsJson{{"record", "task_done"}, {"outcome", "done"}},
                                   TextsJson{{"record", "message"}}});
  EXPECT_EQ(done.state, TaskState::done);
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
