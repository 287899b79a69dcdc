// tovrin tree's words: a project's tasks as lines a terminal can take, and the
// error when this folder can't be told.
#include "cli/app/tree/tree_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "testing/run.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;

TEST(TreeWords, TextFromTheRecordsReachesTheTerminalWithoutItsControls) {
  tui::ProjectTree project;
  project.folder_name = "app";
  tui::TaskTree task;
  task.name = "fix \x1b]0;owned\x07the login";
  task.forked_from = std::pair<std::string, std::string>{"1-a", "first\x1b[2J try"};
  task.notes.push_back({"the provider said \xC2\x9b" "31mno\nmore", 2});
  task.notes.push_back({"\x1b[1mgone", std::nullopt});
  project.tasks.push_back(task);
  EXPECT_EQ(tree_plain_text(project),
            "app: 1 tasks\n"
            "  fix ]0;ownedthe login \u00b7 no end written \u00b7 0 steps \u00b7 0 credits\n"
            "      forked from \u201cfirst[2J try\u201d\n"
            "      step 2: the provider said 31mno more\n"
            "      [1mgone\n");
}

TEST(TreeWords, AFolderThatCantBeToldGivesTheSystemsWords) {
  testing::TempDir dir;
  const fs::path gone = dir.path() / "gone";
  fs::create_directories(gone);
  const fs::path was = fs::current_path();
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  auto project = tree_project_gather(dir.path() / "home", std::nullopt);
  ASSERT_EQ(::chdir(was.c_str()), 0);
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), Error::from_errno(ENOENT).text());
}

}  // namespace
}  // namespace tovrin::app
