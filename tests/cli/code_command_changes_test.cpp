// A command of tovrin code that runs one project script, or a package
// manager's install, is watched: when it ends well, the files it changed land
// on the task's command-changes list with its label, in the task's record and
// among the files the task says it changed. Other commands, and a command that
// fails, leave no such line.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

std::vector<Json> command_changes_lines(const CodeProject& p) {
  std::vector<Json> out;
  for (const Json& line : p.records())
    if (line.value("record", "") == "command_changes") out.push_back(line);
  return out;
}

TEST(CodeCommandChanges, ALabelledCommandThatEndsWellIsListedWithTheFilesItChanged) {
  struct Case {
    std::string command;
    bool recorded;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"cd . && ./gen.sh 2>&1", true, "./gen.sh"},
      {"sh gen.sh", true, "sh gen.sh"},
      {"./gen.sh fail", false, ""},     // it exits 1
      {"echo x > made.txt", false, ""},  // no script of the project
      {"./gen.sh nothing", false, ""},  // ends well but changes nothing
      {"npm install", true, "npm install"},  // the package manager's install writes its lock file
  };
  for (const Case& c : cases) {
    CodeProject p;
    // bubblewrap's stand-in runs the command as it is.
    const fs::path bin = p.dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
    fs::permissions(bin / "bwrap", fs::perms::owner_all);
    p.env["PATH"] = bin.string() + ":" + p.env["PATH"];
    p.file("gen.sh",
           "#!/bin/sh\n[ \"$1\" = fail ] && exit 1\n[ \"$1\" = nothing ] && exit 0\n"
           "mkdir -p out && echo generated > out/made.txt\n");
    fs::permissions(p.folder() / "gen.sh", fs::perms::owner_all);
    // npm's stand-in, found on the path: its install writes a file, as an install does.
    p.file("package.json", "{\"name\": \"x\", \"version\": \"1.0.0\"}\n");
    write_file(bin / "npm", "#!/bin/sh\n[ \"$1\" = install ] && mkdir -p out && echo '{}' > out/made.txt\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    ModelStandIn model = one_call("run", Json{{"command", c.command}});
    RunResult r = p.go(model);
    ASSERT_EQ(r.status, 0) << c.command << "\n" << r.out << r.err;
    ASSERT_EQ(events_of(r.out, "ran").size(), 1u) << c.command << "\n" << r.out;
    const std::vector<Json> lines = command_changes_lines(p);
    const std::vector<Json> done = events_of(r.out, "task_done");
    ASSERT_EQ(done.size(), 1u) << r.out;
    if (!c.recorded) {
      EXPECT_TRUE(lines.empty()) << c.command << ": " << (lines.empty() ? "" : lines[0].dump());
      EXPECT_EQ(done[0]["files_changed"], Json::array()) << c.command;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.command;
    EXPECT_EQ(lines[0].value("command", ""), c.script) << lines[0];
    EXPECT_EQ(lines[0]["changed"], Json::array({"out/made.txt"})) << lines[0];
    EXPECT_EQ(done[0]["files_changed"], Json::array({"out/made.txt"})) << c.command;
  }
}

}  // namespace
}  // namespace tovrin::testing
