// The completion rows of the task's skills: before the plugin commands, by a
// prefix of the name in any case, with where each comes from and its words.
#include <gtest/gtest.h>

#include "cli/session/plugin_lists.hpp"

namespace tovrin::tui::rozadu {
namespace {

TEST(SkillCompletion, SkillsComeFirstWithWhereTheyComeFrom) {
  SessionExtensions ext;
  ext.skills = {{"release", "Cut a release.", "the project's"},
                {"Review-PR", "Look over a pull request.", "yours"},
                {"tools:release-notes", "Write the notes\x1b[2J.", "from the plugin tools"}};
  ext.commands = {{"tools", "relabel", std::nullopt, std::string("Relabel issues.")}};
  const std::vector<CompletionItem> rows = extension_commands_matching(ext, "rel");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "/release");
  EXPECT_EQ(rows[0].hint, "[WORDS]");
  EXPECT_EQ(rows[0].help, "a skill, the project's: Cut a release.");
  EXPECT_EQ(rows[0].text, "/release ");
  EXPECT_TRUE(rows[0].runs_as_is);
  EXPECT_EQ(rows[1].name, "/relabel");

  // Case doesn't count; a plugin's skill is found by its whole name, and the
  // words from its file lose their control characters.
  const std::vector<CompletionItem> review = extension_commands_matching(ext, "review");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(review[0].name, "/Review-PR");
  EXPECT_EQ(review[0].help, "a skill, yours: Look over a pull request.");
  const std::vector<CompletionItem> tools = extension_commands_matching(ext, "TOOLS:");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "/tools:release-notes");
  EXPECT_EQ(tools[0].help.find('\x1b'), std::string::npos) << tools[0].help;
  EXPECT_TRUE(extension_commands_matching(ext, "x").empty());
}

}  // namespace
}  // namespace tovrin::tui::rozadu
