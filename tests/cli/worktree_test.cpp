// tovrin code --worktree: the task works in a git worktree of its own, found
// again by name, and one left with nothing in it is taken away at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/git_repo.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

struct WorktreeProject : CodeProject {
  WorktreeProject(bool committed = true) {
    env["TOVRIN_WORKTREES"] = (dir.path() / "worktrees").string();
    file("kept.txt", "mine\n");
    if (committed) git_commit_all(folder(), "first");
  }
  fs::path root() const { return dir.path() / "worktrees"; }
  fs::path worktree(const std::string& name) const { return root() / ("project-" + folder_key()) / name; }
  std::string git(std::vector<std::string> args) const { return git_in(folder(), std::move(args)).out; }
};

TEST(Worktree, ATaskWritesInItsOwnWorktreeAndComesBackToItByName) {
  WorktreeProject p;
  p.file("kept.txt", "mine, not committed\n");
  ModelStandIn model = one_call("write", Json{{"path", "x.txt"}, {"content", "from the task\n"}});
  RunResult r = p.go(model, "go", "--plain", {"--worktree", "w"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path w = fs::canonical(p.worktree("w"));
  EXPECT_NE(r.err.find("(o_o)  tovrin code works in a worktree of its own, w, at " + w.string() +
                       ", on the branch tovrin/w from HEAD; your uncommitted changes aren't in it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(w / "x.txt"), "from the task\n");
  EXPECT_FALSE(fs::exists(p.folder() / "x.txt"));
  // Made from HEAD on its branch: the person's uncommitted edit stays theirs alone.
  EXPECT_EQ(read_file(w / "kept.txt"), "mine\n");
  EXPECT_EQ(read_file(p.folder() / "kept.txt"), "mine, not committed\n");
  EXPECT_EQ(git_in(w, {"rev-parse", "--abbrev-ref", "HEAD"}).out, "tovrin/w\n");
  EXPECT_NE(r.err.find("(-_-)  the worktree w stays at " + w.string() + ", on the branch tovrin/w: tovrin code "
                       "--worktree w goes back to it; git worktree remove " +
                       w.string() + " removes it\n"),
            std::string::npos)
      << r.err;

  ModelStandIn again({model_step::text("ok")}, {"scripted"});
  RunResult back = p.go(again, "go", "--plain", {"--worktree", " w "});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("(o_o)  back in the worktree w, at " + w.string() + "\n"), std::string::npos) << back.err;
  EXPECT_EQ(read_file(w / "x.txt"), "from the task\n");
}

TEST(Worktree, AWorktreeLeftWithNothingInItIsTakenAway) {
  WorktreeProject p;
  ModelStandIn model({model_step::text("nothing to do")}, {"scripted"});
  RunResult r = p.go(model, "go", "--plain", {"--worktree"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", task-1, at "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(-_-)  the worktree task-1 had nothing in it, so it's gone\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(p.worktree("task-1")));
  EXPECT_EQ(p.git({"branch", "--list", "tovrin/*"}), "");
  EXPECT_EQ(p.git({"worktree", "list", "--porcelain"}).find("task-1"), std::string::npos);
}

TEST(Worktree, AWorktreeTheStartCantMakeEndsItBeforeAnyRequest) {
  struct Case {
    const char* what;
    bool committed;
    std::vector<std::string> more;
    std::string err;  // after the project folder, or whole when it starts with "(x_x)"
  };
  const std::vector<Case> cases = {
      {"no commit", false, {"--worktree", "w"},
       " has no commit yet: worktrees start from one (git commit makes the first)\n"},
      {"a name with a space", true, {"--worktree", "a b"},
       "(x_x)  a worktree's name is letters, digits, dots, dashes and underscores, up to 60, starting with a letter "
       "or digit: \"a b\" isn't\n"},
      {"a name that climbs", true, {"--worktree", "../x"},
       "(x_x)  a worktree's name is letters, digits, dots, dashes and underscores, up to 60, starting with a letter "
       "or digit: \"../x\" isn't\n"},
  };
  for (const Case& c : cases) {
    WorktreeProject p(c.committed);
    ModelStandIn model = one_call("write", Json{{"path", "x.txt"}, {"content", "x"}});
    RunResult r = p.go(model, "go", "--plain", c.more);
    EXPECT_EQ(r.status, 1) << c.what;
    if (c.err.starts_with("(x_x)"))
      EXPECT_EQ(r.err, c.err) << c.what;
    else
      EXPECT_EQ(r.err, "(x_x)  " + p.folder().string() + c.err) << c.what;
    EXPECT_TRUE(model.requests().empty()) << c.what;
    EXPECT_FALSE(fs::exists(p.folder() / "x.txt")) << c.what;
    EXPECT_FALSE(fs::exists(p.root() / ("project-" + p.folder_key()) / "w")) << c.what;
  }
  // Without any place for worktrees, the start says which variable makes one.
  WorktreeProject p;
  p.env.erase("TOVRIN_WORKTREES");
  p.env.erase("HOME");
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model, "go", "--plain", {"--worktree", "w"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(x_x)  there's no folder for worktrees: set TOVRIN_WORKTREES to one\n");
}

}  // namespace
}  // namespace tovrin::testing
