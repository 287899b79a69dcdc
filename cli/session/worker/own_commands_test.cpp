// What the model reads about a command the person ran: the status, the output
// cut as for its own commands, and the words for a command moved away.
#include <gtest/gtest.h>

#include "cli/session/worker/own_commands.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string own_test_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(OwnCommandMessage, TheStatusAndTheOutputCutAsForTheModelsCommands) {
  EXPECT_EQ(own_command_message("ls", 0, "a.txt\n"), "(The person ran `ls` themselves: exit 0.)\na.txt\n");
  EXPECT_EQ(own_command_message("sleep 9", std::nullopt, ""), "(The person ran `sleep 9` themselves: no exit code.)\n");
  const std::string whole = own_test_lines(150);
  EXPECT_EQ(own_command_message("seq", 0, whole), "(The person ran `seq` themselves: exit 0.)\n" + whole);
  const std::string cut = own_command_message("seq", 0, own_test_lines(300));
  EXPECT_NE(cut.find("\nline 100\n("), std::string::npos) << cut;
  EXPECT_NE(cut.find(" lines left out; the whole output is kept)\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("\nline 150\n"), std::string::npos) << cut;
  EXPECT_NE(cut.find("line 300"), std::string::npos);
}

TEST(OwnCommandMessage, AMovedCommandSaysWhereItGoesOn) {
  EXPECT_EQ(own_command_moved_message("npm run dev", 42, "bg1", "ready on :3000\n"),
            "(The person ran `npm run dev` themselves, and moved it to the background after 42 s, as bg1, where it "
            "goes on. Its output so far:\nready on :3000\nRead run:bg1 for its newest output.)");
  EXPECT_TRUE(own_command_moved_message("x", 1, "bg2", "").find("(no output yet)\nRead run:bg2") != std::string::npos);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
