// What the start of tovrin code must never do to the person's things: take an
// option it can't honour yet and work on as if it hadn't been given, or lose a
// saved server to an address that never answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

std::string git_status(const CodeProject& p) {
  RunOptions o;
  o.args = {"-C", p.folder().string(), "status", "--porcelain", "--untracked-files=all"};
  o.env = p.env;
  return run("/usr/bin/git", o).out;
}

TEST(CodeStartGuard, OptionsNotInThisBuildEndTheStartBeforeAnythingIsDone) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--worktree", "w"}, "--worktree"},
      {{"--worktree"}, "--worktree"},
      {{"--memory"}, "--memory"},
      {{"--second-look"}, "--second-look"},
      {{"--grow-skills"}, "--grow-skills"},
      {{"--grow-skills", "--keep-drafts"}, "--keep-drafts"},
      {{"--helpers", "on"}, "--helpers on"},
  };
  for (const auto& [options, named] : cases) {
    CodeProject p;
    p.file("kept.txt", "mine\n");
    const std::string before = git_status(p);
    // Had the start gone on, the model would have written into the project.
    ModelStandIn model = one_call("write", Json{{"path", "x.txt"}, {"content", "x"}});
    std::vector<std::string> more = options;
    more.insert(more.end(), {"--mode", "go", "--run", "x"});
    RunResult r = p.code(model, more);
    EXPECT_EQ(r.status, 1) << named;
    EXPECT_EQ(r.err, "(x_x)  tovrin code " + named + " is not in this build yet\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(model.requests().empty()) << named;
    EXPECT_EQ(git_status(p), before) << named;
    EXPECT_FALSE(fs::exists(p.home() / "code")) << named;
  }
  // --helpers off asks for what this build does anyway.
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = p.code(model, {"--helpers", "off", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace tovrin::testing
