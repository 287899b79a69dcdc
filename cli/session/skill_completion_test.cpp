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
  const std::vector<CompletionRow> rows = extension_commands_matching(ext, "rel");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "/release");
  EXPECT_EQ(rows[0].hint, "[WORDS]");
  EXPECT_EQ(rows[0].help, "a skill, the project's: Cut a release.");
  EXPECT_EQ(rows[0].text, "/release ");
  EXPECT_TRUE(rows[0].runs_as_is);
  EXPECT_EQ(rows[1].name, "/release-notes");  // the plugin's skill, which its bare name finds alone
  EXPECT_EQ(rows[2].name, "/relabel");

  // Case doesn't count, and the words from a skill's file lose their control
  // characters.
  const std::vector<CompletionRow> review = extension_commands_matching(ext, "review");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(review[0].name, "/Review-PR");
  EXPECT_EQ(review[0].help, "a skill, yours: Look over a pull request.");
  const std::vector<CompletionRow> notes = extension_commands_matching(ext, "RELEASE-");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "/release-notes");
  EXPECT_EQ(notes[0].help.find('\x1b'), std::string::npos) << notes[0].help;
  EXPECT_TRUE(extension_commands_matching(ext, "x").empty());
}

// A skill is offered under the name that runs it: never a built-in command's
// (that name runs the command), a plugin's skill by its bare name only when
// that name finds it alone, else by its whole name.
TEST(SkillCompletion, ASkillIsOfferedUnderTheNameThatRunsIt) {
  const struct {
    const char* name;
    std::vector<std::string> skills;
    std::vector<std::pair<std::string, std::string>> commands;  // plugin, command
    const char* typed;
    std::vector<std::string> offered;
  } cases[] = {
      {"a built-in's name", {"exit", "help"}, {}, "", {}},
      {"a plugin's skill alone", {"tools:lint"}, {}, "", {"/lint"}},
      {"two plugins' skills of one name", {"tools:lint", "more:lint"}, {}, "", {"/tools:lint", "/more:lint"}},
      {"a skill and a command of one name", {"tools:lint"}, {{"ops", "lint"}}, "", {"/tools:lint", "/ops:lint"}},
      {"a plugin's skill with a built-in's name", {"tools:help"}, {}, "", {"/tools:help"}},
      {"matched by the name it is offered under", {"tools:lint"}, {}, "tools", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionExtensions ext;
    for (const std::string& s : c.skills) ext.skills.push_back(ExtensionSkill{s, "d", "w"});
    for (const auto& [plugin, command] : c.commands)
      ext.commands.push_back(ExtensionCommandRow{plugin, command, std::nullopt, std::nullopt});
    std::vector<std::string> names;
    for (const CompletionRow& row : extension_commands_matching(ext, c.typed)) names.push_back(row.name);
    EXPECT_EQ(names, c.offered);
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
