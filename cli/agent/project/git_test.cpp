// git's hooks folder for a task, asked of the real git.
#include "cli/agent/project/git.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(GitHooksFolder, UnsetRelativeHomeAndLinkedPaths) {
  TempDir dir;
  testing::ScopedEnv env;
  const fs::path repo = dir.path() / "repo";
  testing::git_init(repo);
  fs::create_directories(repo / "sub");
  const fs::path canon = fs::canonical(repo);
  EXPECT_FALSE(git_hooks_path(repo));
  EXPECT_FALSE(run_files_watch_new(repo).hooks_dir);

  using Known = std::optional<std::optional<std::string>>;
  EXPECT_EQ(git_hooks_path_known(repo), Known(std::in_place, std::nullopt));
  EXPECT_EQ(git_hooks_path_known(repo, [] { return true; }), Known());  // git never said
  testing::git_in(repo, {"config", "core.hooksPath", "  my-hooks "});
  EXPECT_EQ(git_hooks_path(repo), "my-hooks");
  EXPECT_EQ(git_hooks_path_known(repo), Known(std::in_place, "my-hooks"));
  // Relative to the repository's top, even before the folder exists and when asked from below.
  EXPECT_EQ(git_hooks_path_resolve(repo, "my-hooks"), fs::path("my-hooks"));
  EXPECT_EQ(git_hooks_path_resolve(repo / "sub", "my-hooks"), canon / "my-hooks");

  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "hooks");
  env.set("HOME", home.string());
  EXPECT_EQ(git_hooks_path_resolve(repo, "~/hooks"), fs::canonical(home / "hooks"));

  fs::create_directory_symlink(home, repo / "out");
  fs::create_directories(repo / "in-here");
  fs::create_directory_symlink(repo / "in-here", repo / "in");
  EXPECT_EQ(git_hooks_path_resolve(repo, "out/hooks"), fs::canonical(home / "hooks"));
  EXPECT_EQ(git_hooks_path_resolve(repo, "in/x"), fs::path("in-here/x"));
  // A path written with a "/" at its end and not there yet goes through its links all the same.
  EXPECT_EQ(git_hooks_path_resolve(repo, "in/x/"), fs::path("in-here/x"));
  EXPECT_EQ(git_hooks_path_resolve(repo, "out/new/"), fs::canonical(home) / "new");
}

TEST(GitHooksFolder, TheRecordedFolderHoldsWhileTheSettingIsUnchanged) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  testing::git_init(repo);
  testing::git_in(repo, {"config", "core.hooksPath", "h1"});
  RunFilesWatch record = run_files_watch_new(repo);
  EXPECT_EQ(record.hooks_path, "h1");
  EXPECT_EQ(record.hooks_dir, fs::path("h1"));
  record.hooks_dir = fs::path("kept");  // not resolved again while the setting is the same
  EXPECT_EQ(git_hooks_folder(record), fs::path("kept"));
  testing::git_in(repo, {"config", "core.hooksPath", "h2"});
  EXPECT_EQ(git_hooks_folder(record), fs::path("h2"));
  testing::git_in(repo, {"config", "--unset", "core.hooksPath"});
  EXPECT_EQ(git_hooks_folder(record), fs::path("kept"));
}

TEST(GitRun, AGitThatCantStartOrRunsTooLongAnswersNothingOrFailure) {
  TempDir dir;
  testing::ScopedEnv env;
  env.set("PATH", dir.path().string());  // no git here
  EXPECT_FALSE(git_run_blocking(dir.path(), {"status"}, true));
  dir.write("git", "#!/bin/sh\nexec /bin/sleep 30\n");
  fs::permissions(dir.path() / "git", fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  auto answer = git_run_blocking(dir.path(), {"status"}, true, std::chrono::milliseconds(200));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // A stopped run ends long before its time limit, and fails.
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = git_run_blocking(dir.path(), {"status"}, true, std::chrono::minutes(10), [] { return true; });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->success);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(5));
}

}  // namespace
}  // namespace tovrin::agent
