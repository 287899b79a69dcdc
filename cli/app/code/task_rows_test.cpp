// The projects overview's rows of background tasks: which records give one,
// and each of the seven values.
#include "cli/app/code/task_rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrin::app::code {
namespace {

Entry record(std::string id, TaskState stage, std::string last, std::uint64_t created,
             std::optional<std::uint64_t> started, std::string project = "/home/ana/src/shop") {
  Entry e;
  e.id = std::move(id);
  e.name = "task " + e.id;
  e.project = std::move(project);
  e.last = std::move(last);
  e.stage = stage;
  e.created_ms = created;
  e.started_ms = started;
  return e;
}

class TaskRows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", "/home/ana", 1);
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(TaskRows, OnlyStartingAndWorkingTasksGiveRows) {
  const std::vector<Entry> records = {
      record("a", TaskState::needs_you, "x", 1, std::nullopt), record("b", TaskState::working, "running tests", 10, 20),
      record("c", TaskState::done, "x", 1, 2),                 record("d", TaskState::starting, "queued", 30, std::nullopt),
      record("e", TaskState::went_wrong, "x", 1, 2),
  };
  const std::vector<json::Json> rows = woods_task_rows(records);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            R"({"background":true,"doing":"running tests","folder":"shop","id":"b","path":"~/src/shop","since":20,"task":"task b"})");
  EXPECT_EQ(rows[1].dump(),
            R"({"background":true,"doing":"waiting to start","folder":"shop","id":"d","path":"~/src/shop","since":30,"task":"task d"})");
  EXPECT_TRUE(woods_task_rows({records[0], records[2], records[4]}).empty());
  EXPECT_TRUE(woods_task_rows({}).empty());
}

TEST_F(TaskRows, DoingSinceAndFolderPerRecord) {
  struct Case {
    Entry entry;
    std::string doing;
    std::uint64_t since;
    std::string folder, path;
  } cases[] = {
      // a starting task waits whatever it did last; a working one says it as it is, empty too
      {record("1", TaskState::starting, "compiling", 5, std::nullopt), "waiting to start", 5, "shop", "~/src/shop"},
      {record("2", TaskState::working, "", 5, std::nullopt), "", 5, "shop", "~/src/shop"},
      // started_ms wins over created_ms in either stage
      {record("3", TaskState::starting, "", 5, 7), "waiting to start", 7, "shop", "~/src/shop"},
      {record("4", TaskState::working, "x", 5, 9), "x", 9, "shop", "~/src/shop"},
      // outside the home folder the whole path; "/" has no last component
      {record("5", TaskState::working, "x", 1, std::nullopt, "/srv/www/"), "x", 1, "www", "/srv/www/"},
      {record("6", TaskState::working, "x", 1, std::nullopt, "/"), "x", 1, "/", "/"},
      // bytes that aren't UTF-8 never stop a row
      {record("7", TaskState::working, "a\xff", 1, std::nullopt, "/tmp/b\xfe"), "a\xef\xbf\xbd", 1, "b\xef\xbf\xbd",
       "/tmp/b\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    const std::vector<json::Json> rows = woods_task_rows({c.entry});
    ASSERT_EQ(rows.size(), 1u) << c.entry.id;
    const json::Json& row = rows[0];
    EXPECT_EQ(row.size(), 7u);
    EXPECT_EQ(row.at("doing"), c.doing) << c.entry.id;
    EXPECT_EQ(row.at("since"), c.since) << c.entry.id;
    EXPECT_EQ(row.at("folder"), c.folder) << c.entry.id;
    EXPECT_EQ(row.at("path"), c.path) << c.entry.id;
    EXPECT_EQ(row.at("background"), true);
    EXPECT_NO_THROW((void)row.dump()) << c.entry.id;
  }
}

}  // namespace
}  // namespace tovrin::app::code
