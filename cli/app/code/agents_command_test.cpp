// The agents command driven with its own folder, answers and printer.
#include "cli/app/code/agents_command.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;

TEST(CodeAgentsCommand, AFileGoneBeforeTheYesIsAFailureNotARemoval) {
  tovrin::testing::TempDir dir;
  const fs::path project = dir.path() / "proj";
  const fs::path file = project / ".agents" / "agents" / "checker.md";
  tovrin::testing::write_file(file, "---\nname: checker\ndescription: checks things\n---\nCheck.\n");
  std::vector<std::string> lines;
  AgentsCommandIo io;
  io.folder = project;
  io.home = dir.path() / "home";
  io.print = [&](std::string_view line) { lines.emplace_back(line); };
  bool gone_first = true;
  io.ask = [&](std::string_view) -> std::optional<bool> {
    if (gone_first) fs::remove(file);
    return true;
  };
  Code code;
  code.from = "remove";
  code.which = "checker";

  Status removed = agents_command(code, false, io);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_TRUE(lines.empty());

  // The same question answered while the file is still there removes it.
  tovrin::testing::write_file(file, "---\nname: checker\ndescription: checks things\n---\nCheck.\n");
  gone_first = false;
  ASSERT_TRUE(agents_command(code, false, io));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "removed the agent checker (.agents/agents/checker.md)");
}

// The trust line follows the made agent's folder lying inside the current
// folder, read the same way as the shown path: a folder named "..home" inside
// it is inside, and a home given through ".." is taken as the folder it names.
TEST(CodeAgentsCommand, NewSaysTheTrustLineWhenItsFolderIsInsideTheCurrentOne) {
  tovrin::testing::TempDir dir;
  const fs::path project = dir.path() / "proj";
  fs::create_directories(project);
  fs::create_directories(dir.path() / "other");
  struct Case {
    fs::path home;
    std::string shown;
    bool trust_line;
  };
  const Case cases[] = {
      {project / "..home", "..home/agents", true},
      {dir.path() / "other" / ".." / "proj" / "h", "h/agents", true},
      {dir.path() / "elsewhere", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    AgentsCommandIo io;
    io.folder = project;
    io.home = c.home;
    io.print = [&](std::string_view line) { lines.emplace_back(line); };
    Code code;
    code.from = "new";
    code.agent_name = "checker";
    code.description = "checks things";
    code.agent_place = "yours";
    ASSERT_TRUE(agents_command(code, false, io)) << c.home;
    ASSERT_EQ(lines.size(), 2u) << c.home;
    if (!c.shown.empty()) {
      EXPECT_EQ(lines[0], "made the agent checker in " + c.shown + ": it looks only, on the task's model");
    }
    EXPECT_EQ(lines[1].starts_with("tovrin code's trust screen asks about it"), c.trust_line) << c.home;
  }
}

}  // namespace
}  // namespace tovrin::app::code
