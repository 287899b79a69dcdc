// A skill's life read from the use record and put in words.
#include "cli/agent/skills/skill_rows.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

SkillRow row(std::string name, std::optional<SkillLife> life, bool second = false, std::uint64_t tokens = 120) {
  SkillRow r;
  r.name = std::move(name);
  r.life = std::move(life);
  r.tokens_a_step = tokens;
  r.second_list = second;
  return r;
}

TEST(SkillRowWords, UsesStandingAndCost) {
  using S = SkillRow::Standing;
  struct Case {
    SkillRow row;
    std::string uses, line;
  };
  const std::vector<Case> cases = {
      {row("lint", SkillLife{S::on_trial, std::nullopt, 0, 0, 0}), "not used yet",
       "lint: on trial \u00b7 not used yet \u00b7 about 120 tokens a step"},
      {row("lint", SkillLife{S::kept, std::nullopt, 1, 1, 0}), "1 use, 1 for, 0 against",
       "lint: kept \u00b7 1 use, 1 for, 0 against \u00b7 about 120 tokens a step"},
      {row("lint", SkillLife{S::set_aside, "nothing has used it for 61 days", 4, 1, 3}), "4 uses, 1 for, 3 against",
       "lint: set aside, nothing has used it for 61 days \u00b7 4 uses, 1 for, 3 against \u00b7 about 120 tokens a step"},
      {row("lint", SkillLife{S::set_aside, std::nullopt, 2, 0, 2}), "2 uses, 0 for, 2 against",
       "lint: set aside \u00b7 2 uses, 0 for, 2 against \u00b7 about 120 tokens a step"},
      {row("deploy", std::nullopt, false, 9), "not used yet", "deploy: on trial \u00b7 not used yet \u00b7 about 9 tokens a step"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skill_uses_words(c.row), c.uses);
    EXPECT_EQ(skill_life_line(c.row), c.line);
  }
}

TEST(SkillRowWords, TheListingSkipsTheSecondListAndRowsWithoutALife) {
  using S = SkillRow::Standing;
  const std::vector<SkillRow> rows = {
      row("lint", SkillLife{S::set_aside, "x", 3, 0, 3}, true),
      row("lint", SkillLife{S::kept, std::nullopt, 4, 3, 1}),
      row("new", std::nullopt),
  };
  EXPECT_EQ(skill_listing_words(rows, "lint"), "kept \u00b7 4 uses, 3 for, 1 against \u00b7 about 120 tokens a step");
  EXPECT_EQ(skill_listing_words(rows, "new"), std::nullopt);
  EXPECT_EQ(skill_listing_words(rows, "Lint"), std::nullopt);
}

TEST(SkillRowOf, ReadsTheRecordsStandingAndVerdicts) {
  SkillsUse record;
  skills_use_life_update(record, "lint", SkillUseEntry{1, "t", "read", "for", "ok", std::nullopt});
  skills_use_life_update(record, "lint", SkillUseEntry{2, "t", "ran", "against", "no", std::nullopt});
  skills_use_life_update(record, "lint", SkillUseEntry{3, "t", "read", std::nullopt, "", std::nullopt});
  skill_life_find(record, "kept one", 5).kept_ms = 6;
  skill_life_find(record, "aside", 5).set_aside = std::pair<std::int64_t, std::string>{7, "it counted against twice"};
  const SkillRow lint = skill_row_of(record, "lint", "Lint the code", 10, false);
  ASSERT_TRUE(lint.life);
  EXPECT_EQ(*lint.life, (SkillLife{SkillRow::Standing::on_trial, std::nullopt, 3, 1, 1}));
  // The line "\n- lint: Lint the code" is 22 bytes: 8 tokens.
  EXPECT_EQ(lint.tokens_a_step, 8u);
  EXPECT_EQ(skill_row_of(record, "kept one", "", 10, false).life->standing, SkillRow::Standing::kept);
  const SkillRow aside = skill_row_of(record, "aside", "", 10, true);
  EXPECT_EQ(aside.life->standing, SkillRow::Standing::set_aside);
  EXPECT_EQ(aside.life->set_aside_why, "it counted against twice");
  EXPECT_TRUE(aside.second_list);
  EXPECT_FALSE(skill_row_of(record, "unseen", "", 10, false).life);
}

// A row counts the uses made up to the time it is made for: a use stamped
// later (a clock set back since) isn't one yet.
TEST(SkillRowOf, CountsOnlyTheUsesMadeByTheTimeNow) {
  SkillsUse record;
  skills_use_life_update(record, "lint", SkillUseEntry{10, "t1", "read", "for", "", std::nullopt});
  skills_use_life_update(record, "lint", SkillUseEntry{20, "t2", "ran", "against", "", std::nullopt});
  struct Case {
    std::int64_t now_ms;
    SkillLife life;
  };
  const std::vector<Case> cases = {
      {9, {SkillRow::Standing::on_trial, std::nullopt, 0, 0, 0}},
      {10, {SkillRow::Standing::on_trial, std::nullopt, 1, 1, 0}},
      {19, {SkillRow::Standing::on_trial, std::nullopt, 1, 1, 0}},
      {20, {SkillRow::Standing::on_trial, std::nullopt, 2, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(skill_row_of(record, "lint", "", c.now_ms, false).life, c.life) << c.now_ms;
}

// A skill's summary as of a time: the uses made by then, its standing; none
// without an entry.
TEST(SkillsUseSummaries, OneSkillAsOfATime) {
  SkillsUse record;
  skills_use_life_update(record, "lint", SkillUseEntry{10, "t1", "read", "for", "", std::nullopt});
  skills_use_life_update(record, "lint", SkillUseEntry{20, "t2", "ran", "against", "", std::nullopt});
  skill_life_find(record, "lint", 5).kept_ms = 15;
  const std::optional<SkillRow> at_15 = skill_use_summary(record, "lint", 15);
  ASSERT_TRUE(at_15);
  EXPECT_EQ(at_15->name, "lint");
  EXPECT_EQ(at_15->life, (SkillLife{SkillRow::Standing::kept, std::nullopt, 1, 1, 0}));
  EXPECT_EQ(skill_use_summary(record, "lint", 20)->life, (SkillLife{SkillRow::Standing::kept, std::nullopt, 2, 1, 1}));
  EXPECT_FALSE(skill_use_summary(record, "Lint", 20));
}

// The survey's summaries come from the record kept in the home for the
// project two folders above the path: one for each skill the record holds, in
// its order, listed in the project or not; a skill the record never saw has none.
TEST(SkillsUseSummaries, OneForEachSkillOfTheProjectsRecord) {
  using tovrin::testing::TempDir;
  TempDir home, project, other;
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [](SkillsUse& r) {
    skills_use_life_update(r, "gone", SkillUseEntry{1, "t", "ran", "for", "ok", std::nullopt});
    skills_use_note_life(r, {"lint"}, 2);
    skill_life_find(r, "old", 3).set_aside = std::pair<std::int64_t, std::string>{3, "why"};
  }));
  const std::filesystem::path skills = project.path() / ".agents" / "skills";
  const std::vector<SkillRow> rows = skills_use_summaries(skills, home.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "gone");  // no longer listed in the project: still summarised
  EXPECT_EQ(rows[0].life, (SkillLife{SkillRow::Standing::on_trial, std::nullopt, 1, 1, 0}));
  EXPECT_EQ(rows[1].name, "lint");  // listed, never used
  EXPECT_EQ(skill_life_line(rows[1]), "lint: on trial \u00b7 not used yet \u00b7 about 0 tokens a step");
  EXPECT_EQ(skill_life_line(rows[2]), "old: set aside, why \u00b7 not used yet \u00b7 about 0 tokens a step");
  for (const SkillRow& r : rows) EXPECT_FALSE(r.second_list) << r.name;
  // Another project, no home, and paths without a folder two levels up give nothing.
  EXPECT_TRUE(skills_use_summaries(other.path() / ".agents" / "skills", home.path()).empty());
  EXPECT_TRUE(skills_use_summaries(skills, std::nullopt).empty());
  for (const char* path : {"skills", "a/skills", "/skills", ""})
    EXPECT_TRUE(skills_use_summaries(path, home.path()).empty()) << path;
}

}  // namespace
}  // namespace tovrin::agent
