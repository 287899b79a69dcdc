// The marks a task's own process and /keep set: the fields each sets, the rest
// kept, a sealed record kept sealed, failures as nothing.
#include "cli/app/code/task_record_marks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.hpp"
#include "cli/app/secrets/sealing_key.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

Entry starting() {
  Entry e;
  e.id = "t1";
  e.name = "fix";
  e.message = "fix it";
  e.project = "/p";
  e.worktree = "/w";
  e.worktree_name = "w";
  e.mode = "ask";
  e.max_steps = 30;
  e.spent = 7;
  return e;
}

TEST(TaskRecordMarks, EachSetsItsFieldsOfASealedRecordAndKeepsTheRest) {
  // Records are sealed once this process has a sealing key: the marks read and write them so.
  SealingKey key{};
  key[0] = 9;
  sealing_key_init(key);
  testing::TempDir dir;
  ASSERT_TRUE(task_record_write(dir.path(), starting()));
  ASSERT_TRUE(testing::read_file(dir.path() / "t1.json").starts_with("~"));
  std::optional<Entry> pid = task_record_mark_pid(dir.path(), "t1");
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->pid, std::uint32_t(::getpid()));
  std::optional<Entry> working = task_record_mark_working(dir.path(), "t1", 1000);
  ASSERT_TRUE(working);
  EXPECT_EQ(working->stage, TaskState::working);
  EXPECT_EQ(working->started_ms, 1000u);
  EXPECT_EQ(working->spent, 7u);
  EXPECT_EQ(working->pid, pid->pid);
  std::optional<Entry> failed =
      task_record_mark_failed_start(dir.path(), "t1", Error("no such file").context("reading x"), 2000);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last, "it couldn't begin: reading x: no such file");
  EXPECT_EQ(failed->stage, TaskState::went_wrong);
  EXPECT_EQ(failed->outcome, std::nullopt) << "its outcome stays as it was";
  EXPECT_EQ(failed->pid, std::nullopt);
  std::optional<Entry> kept = task_record_mark_kept(dir.path(), "t1", "worktree", 3000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->start, "worktree");
  EXPECT_EQ(kept->kept_ms, 3000u);
  std::optional<Entry> stopped = task_record_mark_stopped_unbegun(dir.path(), "t1", 4000);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->outcome, "stopped");
  EXPECT_EQ(stopped->last, "stopped by you before it began");
  EXPECT_EQ(stopped->ended_ms, 4000u);
  // What was written is what was given back, and it is still sealed.
  EXPECT_EQ(task_record_read(dir.path(), "t1"), stopped);
  EXPECT_TRUE(testing::read_file(dir.path() / "t1.json").starts_with("~"));
}

TEST(TaskRecordMarks, UnreadableRecordsGiveNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(task_record_mark_working(dir.path(), "missing", 1));
  dir.write("bad.json", "{");
  EXPECT_FALSE(task_record_mark_working(dir.path(), "bad", 1));
  EXPECT_EQ(testing::read_file(dir.path() / "bad.json"), "{");
  EXPECT_FALSE(task_record_mark_working(dir.path(), "../t1", 1));
}

TEST(TaskRecordMarks, TheRecordIsReadAndWrittenBackUnderItsLock) {
  // A mark read before another process's write and written after it would
  // lose that write: the record's lock is held from the read to the write.
  testing::TempDir dir;
  ASSERT_TRUE(task_record_write(dir.path(), starting()));
  const std::filesystem::path lock = files::lock_path_for(dir.path() / "t1.json");
  bool held_while_changing = false;
  std::optional<Entry> changed = task_record_change(dir.path(), "t1", [&](Entry& e) {
    auto other = files::FileLock::try_acquire(lock, files::FileLock::Mode::Exclusive);
    held_while_changing = other && !other->has_value();
    e.steps = 4;
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(held_while_changing);
  EXPECT_EQ(task_record_read(dir.path(), "t1")->steps, 4u);
  // Nothing to change leaves no lock file beside a missing record.
  EXPECT_FALSE(task_record_mark_kept(dir.path(), "gone", "w", 1));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.json.lock"));
}

}  // namespace
}  // namespace tovrin::app::code
