// A package install in tovrin code --run whose package looks like a much more
// downloaded one: with the package sites open to the project's commands, the
// gate asks every time, even in go mode, so without anyone to answer the task
// ends needing a yes and nothing is installed; a well-known name goes on to run.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/code_project.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

TEST(GateLookalike, AnInstallOfALookalikePackageWaitsForThePersonsYes) {
  struct Case {
    std::string package;
    int status;
    std::string outcome;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"lodahs", 3, "needs_yes", true},
      {"lodash", 0, "done", false},
  };
  for (const Case& c : cases) {
    CodeProject p;
    // bubblewrap's stand-in runs the command as it is; npm's only writes down what it was asked.
    const fs::path bin = p.dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
    write_file(bin / "npm", "#!/bin/sh\necho \"$@\" > installed.txt\n");
    for (const char* name : {"bwrap", "npm"}) fs::permissions(bin / name, fs::perms::owner_all);
    p.env["PATH"] = bin.string() + ":" + p.env["PATH"];
    const std::string command = "npm install " + c.package;
    ModelStandIn model = one_call("run", Json{{"command", command}});
    RunResult r = p.go(model, "go", "--json", {"--allow", "reach packages"});
    EXPECT_EQ(r.status, c.status) << c.package << "\n" << r.out << r.err;
    EXPECT_EQ(task_done(r.out).value("outcome", ""), c.outcome) << r.out;
    // Only the well-known name passes the gate and goes on to the command tools.
    EXPECT_EQ(events_of(r.out, "ran").size(), c.asked ? 0u : 1u) << r.out;
    const std::vector<Json> questions = events_of(r.out, "question");
    if (!c.asked) {
      EXPECT_TRUE(questions.empty()) << r.out;
      continue;
    }
    ASSERT_EQ(questions.size(), 1u) << r.out;
    EXPECT_EQ(questions[0].value("tool", ""), "run");
    EXPECT_TRUE(starts_with(questions[0].value("what", ""), "run " + command + "; ")) << questions[0];
    EXPECT_FALSE(fs::exists(p.folder() / "installed.txt"));
    EXPECT_TRUE(tool_results(model).empty()) << "the model isn't asked again";
  }
}

}  // namespace
}  // namespace tovrin::testing
