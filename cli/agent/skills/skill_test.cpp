// Front matter read line by line, a skills folder's loading with its problem
// texts, and the text a run of a skill hands the model.
#include "cli/agent/skills/skill.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using tovrin::testing::TempDir;

TEST(SkillFrontMatter, BodyAndValuesAsTheFormatReadsThem) {
  EXPECT_EQ(front_matter_split("---\nname: a\n---\nbody"), "body");
  EXPECT_EQ(front_matter_split("---\nname: a\nbody"), "---\nname: a\nbody");  // never closed: all body
  EXPECT_EQ(front_matter_split("no front matter\n---\nx"), "no front matter\n---\nx");
  EXPECT_EQ(front_matter_split("  ---  \r\nname: a\r\n---\r\nbody"), "body");
  // Any white space beside a marker is trimmed, not only ASCII blanks.
  EXPECT_EQ(front_matter_split("---\u00a0\nname: a\n\u3000---\u2003\nbody"), "body");
  EXPECT_EQ(*front_matter_name_description("\u00a0---\nname: a\n---\n").name, "a");
  EXPECT_EQ(*front_matter_name_description("---\nname: a\nbody").name, "a");
  EXPECT_TRUE(front_matter_lines("----\nname: a\n---\n").empty());
  EXPECT_TRUE(front_matter_lines("--- x\nname: a\n---\n").empty());

  struct Case {
    std::string lines, key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"description: >\n  first line\n\n  second\n", "description", "first line  second"},
      {"description: |\n  first line\n\n  second\n", "description", "first line\n\nsecond"},
      {"description: 'it''s'\n", "description", "it''s"},
      {"description: \"\n", "description", "\""},
      {"name:\n", "name", std::nullopt},
      {"name :x\n", "name", "x"},
      {"name\u00a0\t\u3000: x\n", "name", "x"},  // any white space before the colon
      {"  name: a\n", "name", std::nullopt},
      {"name: first\nname: second\n", "name", "first"},
      {"names: x\nname: y\n", "name", "y"},
      {"description: Cut a release\n  and tag it\nname: r\n", "description", "Cut a release and tag it"},
  };
  for (const Case& c : cases) {
    const std::string text = "---\n" + c.lines + "---\nbody";
    EXPECT_EQ(front_matter_value(front_matter_lines(text), c.key), c.value) << c.lines;
  }
}

TEST(SkillFolder, NamesComeFromTheFrontMatterAndSkillsWithoutADescriptionAreRefused) {
  TempDir dir;
  dir.write("rel/SKILL.md", "---\nname: release\ndescription: Cut a release.\n---\nSteps\n");
  dir.write("spaced/SKILL.md", "---\nname: two words\ndescription: d\n---\n");
  dir.write("bare/SKILL.md", "no front matter\n");
  dir.write("zz/SKILL.md", "---\nname: release\ndescription: the later one\n---\n");
  dir.write("notes/README.md", "not a skill\n");
  const SkillsFolder got = skills_load_folder(dir.path(), false);
  ASSERT_EQ(got.skills.size(), 2u);
  EXPECT_EQ(got.skills[0].name, "spaced");  // a name with a space falls back to the folder's
  EXPECT_EQ(got.skills[1].name, "release");
  EXPECT_EQ(got.skills[1].description, "the later one");
  EXPECT_EQ(got.skills[1].folder, dir.path() / "zz");
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0],
            "the skill bare has no description in its SKILL.md, so tovrin code can't tell when it fits");
  EXPECT_TRUE(skills_load_folder(dir.path() / "missing", true).skills.empty());
}

TEST(SkillFolder, ControlCharactersNeverReachANameOrDescription) {
  TempDir dir;
  dir.write("tidy/SKILL.md", "---\nname: ti\x1b[2Jdy\ndescription: Tidies\x07 the \u009btree.\n---\n");
  dir.write("bell\x07s/SKILL.md", "---\nname: a\x01b\n---\n");
  const SkillsFolder got = skills_load_folder(dir.path(), false);
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_EQ(got.skills[0].name, "tidy");  // the front matter's name has an escape: the folder's is used
  EXPECT_EQ(got.skills[0].description, "Tidies the tree.");
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0], "the skill bells has no description in its SKILL.md, so tovrin code can't tell when it fits");
}

TEST(SkillFolder, AProjectsLinkedSkillFolderIsLeftOutAndYoursIsFollowed) {
  TempDir dir, elsewhere;
  elsewhere.write("s/SKILL.md", "---\nname: linked\ndescription: d\n---\nx\n");
  std::filesystem::create_directories(dir.path() / "skills");
  std::filesystem::create_directory_symlink(elsewhere.path() / "s", dir.path() / "skills" / "linked");
  EXPECT_TRUE(skills_load_folder(dir.path() / "skills", false).skills.empty());
  ASSERT_EQ(skills_load_folder(dir.path() / "skills", true).skills.size(), 1u);
}

TEST(SkillFolder, AnUnreadableSkillFileIsAProblemNamingIt) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const auto file = dir.write("locked/SKILL.md", "---\ndescription: d\n---\n");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  const SkillsFolder got = skills_load_folder(dir.path(), false);
  EXPECT_TRUE(got.skills.empty());
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0], "locked/SKILL.md couldn't be read: Permission denied");
}

TEST(SkillFolder, ASkillFileThatIsntUtf8IsAProblemNamingIt) {
  TempDir dir;
  dir.write("latin/SKILL.md", "---\nname: latin\ndescription: caf\xe9\n---\nSteps\n");
  dir.write("fine/SKILL.md", "---\nname: fine\ndescription: d\n---\n");
  const SkillsFolder got = skills_load_folder(dir.path(), false);
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_EQ(got.skills[0].name, "fine");
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0], "latin/SKILL.md couldn't be read: Invalid or incomplete multibyte or wide character");
}

TEST(SkillText, ArgumentsFillTheWordOrFollowAndLongTextsAreCut) {
  TempDir dir;
  struct Case {
    std::string body, arguments, want;
  };
  const std::vector<Case> cases = {
      {"Run $ARGUMENTS, then $ARGUMENTS again.", " a b ", "Run a b, then a b again."},
      {"Run $ARGUMENTS.", "", "Run ."},
      {"  Just do it.  ", "", "Just do it."},
      {"Do it.", " now ", "Do it.\n\nARGUMENTS: now"},
  };
  for (const Case& c : cases) {
    dir.write("s/SKILL.md", "---\nname: s\ndescription: d\n---\n" + c.body + "\n");
    const Result<std::string> text = skill_text_for_prompt(Skill{"s", "d", dir.path() / "s"}, c.arguments);
    ASSERT_TRUE(text) << c.body;
    EXPECT_EQ(*text, c.want) << c.body;
  }
  const std::string note = "\n(cut here, for space: read skill:s for the rest)";
  dir.write("s/SKILL.md", std::string(12'000, 'x'));
  EXPECT_EQ(*skill_text_for_prompt(Skill{"s", "d", dir.path() / "s"}, ""), std::string(12'000, 'x'));
  dir.write("s/SKILL.md", std::string(12'001, 'x'));
  EXPECT_EQ(*skill_text_for_prompt(Skill{"s", "d", dir.path() / "s"}, ""), std::string(12'000, 'x') + note);
  std::string wide;
  for (int i = 0; i < 6'000; ++i) wide += "\xc3\xa9";
  dir.write("s/SKILL.md", wide);
  EXPECT_EQ(*skill_text_for_prompt(Skill{"s", "d", dir.path() / "s"}, ""), wide);

  const Result<std::string> gone = skill_text_for_prompt(Skill{"gone", "d", dir.path() / "gone"}, "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the skill gone's instructions couldn't be read: No such file or directory");
  // A plugin's prompt file is listed whatever its bytes; one that isn't UTF-8 isn't run with them replaced.
  dir.write("cmd.md", "Say caf\xe9.\n");
  Skill prompt{"p:cmd", "d", dir.path()};
  prompt.file = dir.path() / "cmd.md";
  const Result<std::string> latin = skill_text_for_prompt(prompt, "");
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().text(),
            "the skill p:cmd's instructions couldn't be read: Invalid or incomplete multibyte or wide character");
}

}  // namespace
}  // namespace tovrin::agent
