// The skills check over skill folders on disk and a use record: use lines,
// long descriptions, files and instructions, links and names, set-aside
// skills, the list's room, and the one line when nothing deserves a look.
#include "cli/agent/skills/check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using tovrin::testing::TempDir;

constexpr std::int64_t kCheckDay = 86'400'000;
constexpr std::int64_t kCheckNow = 1'000 * kCheckDay;

Skill skill_in(const TempDir& dir, const std::string& name, const std::string& body,
               const std::string& description = "d") {
  dir.write(name + "/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body);
  return Skill{name, description, dir.path() / name};
}

SkillsUse used_today(const std::vector<std::string>& names) {
  SkillsUse record;
  for (const std::string& n : names)
    record.skills.push_back(SkillRecord{n, kCheckNow - kCheckDay, std::nullopt, {{kCheckNow, "t", "read"}}, std::nullopt, std::nullopt});
  return record;
}

TEST(SkillsCheck, NothingToLookAtWhenAllIsWell) {
  TempDir dir;
  dir.write("rel/notes.md", "n\n");
  const std::vector<Skill> skills = {skill_in(dir, "rel", "See [notes](notes.md#top) and skill:rel/notes.md.\n"),
                                     skill_in(dir, "ship", "Then read skill:rel and skill:NAME.\n")};
  EXPECT_EQ(skills_check(skills, {}, used_today({"rel", "ship"}), kCheckNow),
            std::vector<std::string>{"nothing to look at: every skill here is used, short enough, and its links work"});
  EXPECT_EQ(skills_check({}, {}, {}, kCheckNow),
            std::vector<std::string>{"nothing to look at: every skill here is used, short enough, and its links work"});
}

TEST(SkillsCheck, UseLinesByAge) {
  TempDir dir;
  const Skill s = skill_in(dir, "s", "x\n");
  struct Case {
    std::optional<SkillRecord> life;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "s (this project's): not used yet"},
      {SkillRecord{"s", kCheckNow, std::nullopt, {}, std::nullopt, std::nullopt},
       "s (this project's): not used since tovrin code first listed it here, today"},
      {SkillRecord{"s", kCheckNow - kCheckDay, std::nullopt, {}, std::nullopt, std::nullopt},
       "s (this project's): not used since tovrin code first listed it here, yesterday"},
      {SkillRecord{"s", kCheckNow - 5 * kCheckDay, std::nullopt, {}, std::nullopt, std::nullopt},
       "s (this project's): not used since tovrin code first listed it here, 5 days ago"},
      {SkillRecord{"s", 0, std::nullopt, {{kCheckNow - 29 * kCheckDay, "t", "read"}}, std::nullopt, std::nullopt}, std::nullopt},
      {SkillRecord{"s", 0, std::nullopt, {{kCheckNow - 30 * kCheckDay, "t", "read"}}, std::nullopt, std::nullopt},
       "s (this project's): not used for 30 days"},
  };
  for (const Case& c : cases) {
    SkillsUse record;
    if (c.life) record.skills.push_back(*c.life);
    const std::vector<std::string> lines = skills_check({s}, {}, record, kCheckNow);
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.line});
    } else {
      EXPECT_EQ(lines.front().rfind("nothing to look at", 0), 0u) << lines.front();
    }
  }
}

TEST(SkillsCheck, FindingsOfOneSkillInOrder) {
  TempDir dir;
  dir.write("outside.md", "o\n");
  std::string long_file;
  for (int i = 0; i < 501; ++i) long_file += "line\n";
  std::string body = long_file + std::string(12'345 - long_file.size(), 'x') +
                     "\n[a](notes.md#part) [b](notes.md) [c](https://x.org) [d](mailto:x) [e](#top) [f](../outside.md)\n"
                     "read skill:deploy. and skill:big/missing.md\n";
  const Skill big = skill_in(dir, "big", body, std::string(241, 'w'));
  const std::vector<std::string> lines = skills_check({big}, {}, used_today({"big"}), kCheckNow);
  const std::string h = "big (this project's): ";
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], h + "its description is 241 characters, and the list shows 240: say when it fits in fewer words");
  EXPECT_EQ(lines[1], h + "its SKILL.md is 508 lines: keep one under 500, and the rest in files it names");
  EXPECT_EQ(lines[2].rfind(h + "its instructions are 12,", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" characters, and /big sends 12,000: the rest is read only as skill:big"), std::string::npos);
  EXPECT_EQ(lines[3], h + "links to notes.md, which isn't in its folder");
  EXPECT_EQ(lines[4], h + "links to ../outside.md, outside its folder, which tovrin code doesn't read");
  EXPECT_EQ(lines[5], h + "names skill:deploy, which isn't a skill here");
  EXPECT_EQ(lines[6].rfind(h + "names skill:big/missing.md", 0), 0u) << lines[6];
}

// The check reads a skill's file as a run of it reads it: a file that has grown
// past 1 MiB, or holds bytes that aren't UTF-8, gets its use line and its
// description finding, and nothing said of a text no run would send.
TEST(SkillsCheck, AFileARunCantReadGetsOnlyItsUseAndDescriptionLines) {
  TempDir dir;
  std::string long_lines;
  for (int i = 0; i < 600; ++i) long_lines += "line [x](gone.md)\n";
  const Skill broken = skill_in(dir, "broken", long_lines + "\xff\xfe\n", std::string(241, 'w'));
  const Skill grown = skill_in(dir, "grown", long_lines + std::string(1024 * 1024, 'x'));
  const std::vector<std::string> lines = skills_check({broken, grown}, {}, used_today({"broken", "grown"}), kCheckNow);
  EXPECT_EQ(lines, std::vector<std::string>{"broken (this project's): its description is 241 characters, and the list "
                                            "shows 240: say when it fits in fewer words"});
}

TEST(SkillsCheck, ASkillHoldingInvisibleCharactersIsNamed) {
  TempDir dir;
  const Skill s = skill_in(dir, "s", "one\ntwo\xe2\x80\x8b\n");
  EXPECT_EQ(skills_check({s}, {}, used_today({"s"}), kCheckNow),
            std::vector<std::string>{"s (this project's): it holds invisible characters (U+200B on line 6), which hide "
                                     "words from you while a model still reads them"});
}

TEST(SkillsCheck, SetAsideAndTheListsRoom) {
  TempDir dir;
  const Skill a = skill_in(dir, "a", "x\n");
  Skill b = skill_in(dir, "b", "x\n");
  b.yours = true;
  EXPECT_EQ(skills_check({a}, {b}, used_today({"a"}), kCheckNow),
            std::vector<std::string>{"b (yours): set aside, so it isn't listed; /skills restore b brings it back"});
  // The model's list holds 30 skills at most: the count is of the list as it is made.
  std::vector<Skill> many;
  std::vector<std::string> names;
  for (int i = 0; i < 31; ++i) {
    names.push_back(fmt::format("s{:02}", i));
    many.push_back(skill_in(dir, names.back(), "x\n"));
  }
  EXPECT_EQ(skills_check(many, {}, used_today(names), kCheckNow),
            std::vector<std::string>{
                "31 skills, and the list holds 30: 1 aren't listed, for space; those nothing uses could go"});
  // A description written over several lines, one of them a "- " item, still lists one skill.
  many[0].description = "Deploys the app.\n- when asked to ship";
  EXPECT_EQ(skills_check(many, {}, used_today(names), kCheckNow),
            std::vector<std::string>{
                "31 skills, and the list holds 30: 1 aren't listed, for space; those nothing uses could go"});
}

TEST(SkillsCheck, LinksThatLeadOutThroughALinkAreOutside) {
  TempDir dir, elsewhere;
  elsewhere.write("x.md", "x\n");
  const Skill s = skill_in(dir, "s", "x\n");
  std::filesystem::create_symlink(elsewhere.path() / "x.md", dir.path() / "s" / "x.md");
  EXPECT_EQ(skill_link_in_folder(s.folder, "x.md"), LinkPlace::outside);
  EXPECT_EQ(skill_link_in_folder(s.folder, "./SKILL.md"), LinkPlace::inside);
  EXPECT_EQ(skill_link_in_folder(s.folder, "nope.md"), LinkPlace::missing);
  EXPECT_EQ(skill_link_in_folder(s.folder, "../s/SKILL.md"), LinkPlace::outside);
}

}  // namespace
}  // namespace tovrin::agent
