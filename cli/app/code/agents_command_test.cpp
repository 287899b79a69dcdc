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

}  // namespace
}  // namespace tovrin::app::code
