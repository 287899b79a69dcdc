// Task record updates: the fields each sets, the rest kept, failures as nothing.
#include "cli/app/settings/task_record_updates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

const std::string kRecord =
    R"({"id":"t1","name":"fix","stage":"starting","pid":null,"started_ms":null,"last":null,"spent":7})";

TEST(TaskRecordUpdates, EachSetsItsFieldsAndKeepsTheRest) {
  testing::TempDir dir;
  dir.write("t1.json", kRecord);
  auto working = task_record_mark_working(dir.path(), "t1", 1000);
  ASSERT_TRUE(working);
  EXPECT_EQ((*working)["stage"], "working");
  EXPECT_EQ((*working)["started_ms"], 1000);
  EXPECT_EQ((*working)["spent"], 7);
  auto pid = task_record_mark_pid(dir.path(), "t1");
  EXPECT_EQ((*pid)["pid"], ::getpid());
  auto failed = task_record_mark_failed_start(dir.path(), "t1", Error("no such file").context("reading x"), 2000);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["last"], "it couldn't begin: reading x: no such file");
  EXPECT_EQ((*failed)["stage"], "went_wrong");
  EXPECT_TRUE((*failed)["pid"].is_null());
  auto kept = task_record_mark_kept(dir.path(), "t1", "worktree", 3000);
  EXPECT_EQ((*kept)["start"], "worktree");
  EXPECT_EQ((*kept)["kept_ms"], 3000);
  auto stopped = task_record_mark_stopped_unbegun(dir.path(), "t1", 4000);
  EXPECT_EQ((*stopped)["outcome"], "stopped");
  EXPECT_EQ((*stopped)["last"], "stopped by you before it began");
  EXPECT_EQ((*stopped)["ended_ms"], 4000);
  // What was written is what was given back, keys in their first order.
  auto reread = json::parse_strict_ordered(testing::read_file(dir.path() / "t1.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, *stopped);
  EXPECT_EQ(reread->begin().key(), "id");
}

TEST(TaskRecordUpdates, UnreadableRecordsGiveNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(task_record_mark_working(dir.path(), "missing", 1));
  dir.write("bad.json", "{");
  EXPECT_FALSE(task_record_mark_working(dir.path(), "bad", 1));
  EXPECT_EQ(testing::read_file(dir.path() / "bad.json"), "{");
  dir.write("list.json", "[]");
  EXPECT_FALSE(task_record_mark_working(dir.path(), "list", 1));
  EXPECT_FALSE(task_record_mark_working(dir.path(), "../t1", 1));
}

}  // namespace
}  // namespace tovrin::app
