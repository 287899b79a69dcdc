// Tests of what /undo cannot bring back, against a real bare checkpoint store.
#include "cli/agent/tools/cant_undo.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

class Undo : public ::testing::Test {
 protected:
  Undo() : project(fs::canonical(dir.path()) / "p") {
    fs::create_directories(project);
    store = {project, fs::canonical(state.path()) / "store.git", {}};
  }
  std::vector<std::string> lines(const std::string& command) {
    UndoCheck check{{}, project, store, std::string("/home/nobody")};
    scan_command_for_undo(check, command, 0);
    return check.lines;
  }
  void put(const std::string& rel, std::size_t size) { dir.write("p/" + rel, std::string(size, 'x')); }
  testing::TempDir dir, state;
  fs::path project;
  CheckpointStoreView store;
};

TEST_F(Undo, PathsBeyondUndo) {
  put("exact.bin", 2097152);
  put("big.bin", 2097153);
  EXPECT_EQ(path_undo_reason(store, project / "exact.bin"), std::nullopt);
  EXPECT_EQ(path_undo_reason(store, project / "big.bin"), "it's over 2 MB");
  EXPECT_EQ(path_undo_reason(store, project / "new.txt"), std::nullopt);
  fs::create_symlink("big.bin", project / "link");
  EXPECT_EQ(path_undo_reason(store, project / "link"), std::nullopt);
  put(".git/objects/x", 3000000);
  EXPECT_EQ(path_undo_reason(store, project / ".git/objects/x"), std::nullopt);
  put("vendor/lib/.git", 10);
  EXPECT_EQ(path_undo_reason_plain(store, project / "vendor"), "it holds a git repository of its own");
  EXPECT_TRUE(fs::exists(store.store / "HEAD"));
  // Made here when missing, it is as private as the checkpoints' own.
  EXPECT_EQ(fs::status(store.store).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Undo, CommandsNameTheirLines) {
  put("big.bin", 2097153);
  put("a", 1);
  dir.write("p/.gitignore", "target/\n");
  put("target/out.o", 1);
  EXPECT_EQ(lines("rm -rf ."), (std::vector<std::string>{"the project folder: it holds files git ignores"}));
  EXPECT_EQ(lines("mv big.bin b.txt"), (std::vector<std::string>{"big.bin: it's over 2 MB"}));
  // A target folder joined to its long option moves the file all the same.
  EXPECT_EQ(lines("mv --target-directory=/tmp/elsewhere big.bin"), (std::vector<std::string>{"big.bin: it's over 2 MB"}));
  EXPECT_TRUE(lines("cp -n a big.bin").empty());
  EXPECT_EQ(lines("cp a big.bin"), (std::vector<std::string>{"big.bin: it's over 2 MB"}));
  EXPECT_EQ(lines("rm $FILE"), (std::vector<std::string>{"$FILE: tovrin code can't tell what it names before it runs"}));
  EXPECT_EQ(lines("bash -c \"bash -c 'rm big.bin'\""), (std::vector<std::string>{"big.bin: it's over 2 MB"}));
  EXPECT_EQ(lines("rm target/out.o"), (std::vector<std::string>{"target/out.o: git ignores it"}));
  EXPECT_TRUE(lines("git clean -n").empty());
}

TEST_F(Undo, GitCommandsStayInTheProject) {
  EXPECT_EQ(lines("git -C /etc clean -fdx"), (std::vector<std::string>{"/etc: tovrin code can't tell what it names before it runs"}));
  ASSERT_TRUE(run_git(project, {"init", "-q"}));
  dir.write("p/.gitignore", "build/\n");
  put("build/out.o", 1);
  put("big.bin", 10);
  ASSERT_TRUE(run_git(project, {"add", "big.bin", ".gitignore"}));
  ASSERT_TRUE(run_git(project, {"-c", "user.email=a@b", "-c", "user.name=a", "commit", "-q", "-m", "x"}));
  put("big.bin", 2097153);
  EXPECT_EQ(lines("git reset --hard"), (std::vector<std::string>{"big.bin: it's over 2 MB"}));
  EXPECT_EQ(lines("git checkout -- big.bin"), (std::vector<std::string>{"big.bin: it's over 2 MB"}));
  EXPECT_TRUE(lines("git checkout main").empty());
  EXPECT_EQ(lines("git clean -fdx"), (std::vector<std::string>{"build: git ignores it"}));
}

// git clean's dry run is read by its words and its names: a person whose git
// speaks another language, and a name that isn't UTF-8, still get their lines.
TEST_F(Undo, TheCleanDryRunIsReadInAnyLanguageAndAnyName) {
  ASSERT_TRUE(run_git(project, {"init", "-q"}));
  dir.write("p/.gitignore", "*.o\n");
  const std::string latin1 = "caf\xe9.o";
  put(latin1, 1);
  testing::ScopedEnv env;
  env.set("LC_ALL", std::nullopt);
  env.set("LANG", "C.UTF-8");
  env.set("LANGUAGE", "de");
  EXPECT_EQ(lines("git clean -fdx"),
            (std::vector<std::string>{"caf\uFFFD.o: git ignores it"}));
}

// A git that never answers holds the check only until the task is stopped:
// each of the check's git runs is asked the stop while it waits, and its group
// goes with it.
TEST_F(Undo, StopEndsAGitThatHangs) {
  const fs::path bin = dir.path() / "bin";
  const fs::path started = dir.path() / "git-started";
  dir.write("bin/git", "#!/bin/sh\n: > '" + started.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  std::atomic<int> asked = 0;
  // Stopped once the hanging git has started, as the person's stop would come.
  store.stopped = [&] {
    ++asked;
    return fs::exists(started);
  };
  put("a.txt", 1);
  EXPECT_EQ(path_undo_reason(store, project / "a.txt"), "git couldn't say whether /undo keeps it");
  EXPECT_GT(asked.load(), 0);
  fs::remove(started);
  asked = 0;
  // The command's own git runs (git reset's diff) are stopped the same way: no lines.
  EXPECT_TRUE(lines("git reset --hard").empty());
  EXPECT_GT(asked.load(), 0);
}

}  // namespace
}  // namespace tovrin::tools
