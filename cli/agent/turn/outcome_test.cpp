#include "cli/agent/turn/outcome.hpp"

#include <gtest/gtest.h>

#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/totals.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

TEST(TaskOutcome, KeysStatusesAndWordsFollowTheOneOrder) {
  struct Row {
    TaskOutcome outcome;
    const char* key;
    int exit;
    const char* view;
    const char* verify;
  };
  const std::vector<Row> rows = {
      {TaskOutcome::done, "done", 0, "done", ""},
      {TaskOutcome::budget, "budget", 2, "out of budget", "the task's budget ran out"},
      {TaskOutcome::needs_yes, "needs_yes", 3, "it needed your yes", "it needed a yes no one gave"},
      {TaskOutcome::limit, "limit", 4, "it reached a limit", "it stopped at a limit"},
      {TaskOutcome::refused, "refused", 5, "tovrin' server refused it", "it was refused"},
      {TaskOutcome::error, "error", 1, "an error", "it went wrong"},
      {TaskOutcome::stopped, "stopped", 130, "you stopped it", "it was stopped"},
      {TaskOutcome::blocked, "blocked", 6, "blocked: its goal kept failing the same way", "its goal was blocked"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.outcome), i);
    EXPECT_EQ(task_outcome_key(r.outcome), r.key);
    EXPECT_EQ(task_outcome_exit(r.outcome), r.exit) << r.key;
    EXPECT_EQ(task_outcome_view_words(r.outcome), r.view);
    EXPECT_EQ(outcome_verify_words(r.outcome), r.verify);
    EXPECT_EQ(task_outcome_from_key(r.key), r.outcome);
    EXPECT_EQ(task_outcome_words(r.key), r.view);
  }
  for (const char* unknown : {"", "Done", "done ", "finished"}) {
    EXPECT_EQ(task_outcome_words(unknown), "ended") << unknown;
    EXPECT_FALSE(task_outcome_from_key(unknown).has_value());
  }
}

TEST(TaskOutcome, EndingATurnWritesTheRecordThenSendsTheDoneEvent) {
  testing::TempDir dir;
  std::vector<Event> sent;
  TurnState state("t", dir.path(), "stub", TaskOptions{}, [&](Event e) { sent.push_back(std::move(e)); });
  state.record_file.emplace(record_file_create(dir.path(), "t").value());
  state.steps = 3;
  state.spent_micro_credits = 1500;
  state.changed_files = {"b.txt", "a.txt"};

  const auto got = turn_record_outcome(state, TaskOutcome::stopped);
  EXPECT_EQ(got, TaskOutcome::stopped);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(event_json_write(sent[0]),
            R"({"type":"task_done","outcome":"stopped","answer":"","steps":3,"cost_micro_credits":1500,"files_changed":["a.txt","b.txt"],"exit":130})");

  const std::string line = testing::read_file(state.record_file->path());
  const auto at = line.find(",\"changed\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(line.starts_with("{\"at_ms\":"));
  EXPECT_EQ(line.substr(at), R"(,"changed":["a.txt","b.txt"],"outcome":"stopped","record":"task_done","spent":1500,"steps":3})" "\n");
}

TEST(TaskOutcome, NothingChangedIsAnEmptyListAndNoFileIsNoRecord) {
  EXPECT_EQ(json::dump_compact(task_done_record_fields(TaskOutcome::done, 1, 0, {})),
            R"({"changed":[],"outcome":"done","spent":0,"steps":1})");
  testing::TempDir dir;
  std::vector<Event> sent;
  TurnState state("t", dir.path(), "stub", TaskOptions{}, [&](Event e) { sent.push_back(std::move(e)); });
  state.steps = 1;
  EXPECT_EQ(turn_outcome_report(state, TaskOutcome::done, "hello"), TaskOutcome::done);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(event_json_write(sent[0]),
            R"({"type":"task_done","outcome":"done","answer":"hello","steps":1,"cost_micro_credits":0,"files_changed":[],"exit":0})");
}

}  // namespace
}  // namespace tovrin::agent
