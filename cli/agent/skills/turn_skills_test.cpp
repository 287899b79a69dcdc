// Which of a message's commands a draft may come from, and which commands hold
// a secret and so make no run at all.
#include "cli/agent/skills/turn_skills.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

TEST(SkillDraftCommands, PassingCommandsThatChangeOrTestWithoutOutputFilters) {
  const std::vector<CheckedRun> runs = {
      {"ls", true, false},
      {"cat a.txt", true, false},
      {"make build", true, false},
      {"make build", true, false},
      {"make test 2>&1 | tail -20", true, true},
      {"make lint", false, false},
      {"make build", true, false},
  };
  EXPECT_EQ(skill_draft_commands(runs), (std::vector<std::string>{"make build", "make test 2>&1", "make build"}));
}

// A use is settled by the first run after it that says something of it, not
// by whatever ran last: read-only and passing commands say nothing.
TEST(SkillUseVerdict, TheFirstTellingRunAfterTheUseSettlesIt) {
  using V = std::optional<std::pair<std::string, std::string>>;
  const std::string long_command = "make deploy-" + std::string(60, 'x');
  struct Case {
    std::vector<CheckedRun> runs;
    std::size_t from;
    V verdict;
  };
  const std::vector<Case> cases = {
      {{{"cargo test", false, true}, {"ls", true, false}}, 0, V({"against", "the tests failed right after"})},
      {{{"cargo test", true, true}, {"make lint", false, false}}, 0, V({"for", "the tests passed"})},
      {{{"make build", false, false}, {"cargo test", true, true}}, 0, V({"against", "`make build` failed right after"})},
      {{{"grep -r foo .", false, false}, {"cat a.txt", true, false}}, 0, V()},
      {{{"make build", true, false}}, 0, V()},
      {{{"cargo test", false, true}, {"cargo test", true, true}}, 1, V({"for", "the tests passed"})},
      {{{"cargo test", true, true}}, 1, V()},
      {{{long_command, false, false}}, 0, V({"against", fmt::format("`{}…` failed right after", long_command.substr(0, 60))})},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const CheckedRun& r : c.runs) shown += r.command + (r.passed ? " ok; " : " failed; ");
    EXPECT_EQ(skill_use_verdict(c.runs, c.from), c.verdict) << shown << "from " << c.from;
  }
}

// Past the 30 the prompt lists, the skills that served the project come first:
// by how their uses since the last restoring counted, then by the newest use;
// up to 30 keep the order they were gathered in.
TEST(SkillsPlace, MoreThanThirtyAreOrderedByTheirUse) {
  tovrin::testing::TempDir home, project;
  TaskOptions options;
  options.home_folder = home.path();
  TurnState state{"t1", project.path(), "m", options, [](Event) {}};
  auto use = [](std::int64_t at, std::optional<std::string> verdict) {
    return SkillUseEntry{at, "t0", "read", std::move(verdict), "", std::nullopt};
  };
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [&](SkillsUse& record) {
    skill_life_find(record, "s05", 1).uses = {use(10, "against"), use(11, "against"), use(12, "for")};
    skill_life_find(record, "s10", 1).uses = {use(20, std::nullopt)};
    skill_life_find(record, "s20", 1).uses = {use(30, "for")};
    skill_life_find(record, "s25", 1).uses = {use(5, "for"), use(6, "for")};
    skill_life_find(record, "s28", 1).uses = {use(40, std::nullopt)};
    // Restored after its good uses: only what came after counts, and nothing did.
    SkillRecord& restored = skill_life_find(record, "s29", 1);
    restored.uses = {use(50, "for")};
    restored.restored_ms = 60;
  }));
  auto gathered = [](std::size_t count) {
    std::vector<Skill> skills(count);
    for (std::size_t i = 0; i < count; ++i) skills[i].name = fmt::format("s{:02}", i);
    return skills;
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const Skill& s : state.skills) out.push_back(s.name);
    return out;
  };
  turn_skills_place(state, gathered(30));
  std::vector<std::string> in_order;
  for (const Skill& s : gathered(30)) in_order.push_back(s.name);
  EXPECT_EQ(names(), in_order);

  turn_skills_place(state, gathered(31));
  const std::vector<std::string> got = names();
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"s20", "s25", "s28", "s10"}));
  // The restored one counts as unused, ahead of the never-used by its old use;
  // the never-used keep their order; the one that counted against comes last.
  EXPECT_EQ(got[4], "s29");
  EXPECT_EQ(got[5], "s00");
  EXPECT_EQ(got[29], "s30");
  EXPECT_EQ(got[30], "s05");
  ASSERT_EQ(state.workspace.skills.size(), 31u);
  EXPECT_EQ(state.workspace.skills[0].name, "s20");
}

// A skill the record sets aside is left out only while the task grows skills;
// without that switch the task uses it like any other.
TEST(SkillsPlace, ASetAsideSkillIsLeftOutOnlyWhileSkillsGrow) {
  tovrin::testing::TempDir home, project;
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [&](SkillsUse& record) {
    skill_life_find(record, "old", 1).set_aside = std::pair<std::int64_t, std::string>{2, "it failed twice"};
  }));
  for (const bool growing : {false, true}) {
    TaskOptions options;
    options.home_folder = home.path();
    options.skills_use = growing;
    TurnState state{"t1", project.path(), "m", options, [](Event) {}};
    std::vector<Skill> gathered(2);
    gathered[0].name = "old";
    gathered[1].name = "new";
    turn_skills_place(state, std::move(gathered));
    std::vector<std::string> used, aside;
    for (const Skill& s : state.skills) used.push_back(s.name);
    for (const Skill& s : state.skills_part.set_aside) aside.push_back(s.name);
    const std::vector<std::string> used_wanted = growing ? std::vector<std::string>{"new"}
                                                         : std::vector<std::string>{"old", "new"};
    const std::vector<std::string> aside_wanted = growing ? std::vector<std::string>{"old"} : std::vector<std::string>{};
    EXPECT_EQ(used, used_wanted) << growing;
    EXPECT_EQ(aside, aside_wanted) << growing;
  }
}

TEST(SkillDraftCommands, CommandsHoldingASecret) {
  struct Case {
    const char* command;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789 gh pr list", true},
      {"deploy --api-key=sk-live-1234567890abcdef", true},
      {"deploy --token s3cr3tvalue99", true},
      {"curl -H 'Authorization: Bearer abcdefghijklmnop1234' https://x", true},
      {"git clone https://me:hunter22@example.com/r.git", true},
      // a setting named as a secret, whatever its value holds
      {"API_KEY=abc123 ./deploy.sh", true},
      {"PASSWORD=$DB_PASS psql -h db", true},
      {"--auth=x ./push", true},
      {"DEBUG=1 make test", false},
      {"CC=clang make", false},
      {"make test", false},
      {"pytest -k token_parsing tests/", false},
      {"python3 -m unittest -q", false},
  };
  for (const Case& c : cases) EXPECT_EQ(command_holds_secret(c.command), c.secret) << c.command;
}

// The turn's skill facts go into the project's record outside the project: a
// draft is given only when the turn may offer one (and is then marked as
// offered), a skill that earned it is set aside only while skills grow, and a
// folder with no place in the home gives the person's words.
TEST(SkillsRecordResults, KeepsTheFactsAndGivesTheDraftAndTheSetAside) {
  tovrin::testing::TempDir home, project;
  const SkillRun first{"t1", "first", 1, {"make build", "make test"}, {"make build", "make test"}};
  ASSERT_TRUE(skills_record_results(home.path(), project.path(), SkillFacts{{}, 1, {}, first, true, false}));
  SkillUseEntry against{5, "t2", "ran", "against", "the tests failed right after", std::nullopt};
  for (const bool offers : {false, true}) {
    SCOPED_TRACE(offers);
    tovrin::testing::TempDir again;
    ASSERT_TRUE(skills_record_results(home.path(), again.path(), SkillFacts{{}, 1, {}, first, true, false}));
    SkillRun second = first;
    second.task = "t2";
    const SkillFacts facts{{"lint"}, 5, {{"lint", against}, {"lint", against}}, second, offers, true};
    Result<SkillResults> got = skills_record_results(home.path(), again.path(), facts);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->draft.has_value(), offers);
    if (got->draft) {
      EXPECT_EQ(got->draft->earlier.task, "t1");
    }
    ASSERT_EQ(got->set_aside.size(), 1u);
    EXPECT_EQ(got->set_aside[0].first, "lint");
    const SkillsUse record = skills_use_load(home.path(), again.path());
    EXPECT_EQ(record.folder, again.path().string());
    EXPECT_EQ(record.runs.size(), 2u);
    EXPECT_EQ(record.offered.size(), offers ? 1u : 0u);
    ASSERT_EQ(record.skills.size(), 1u);
    EXPECT_EQ(record.skills[0].uses.size(), 2u);
    EXPECT_TRUE(record.skills[0].set_aside);
  }
  // Without skills growing nothing is set aside, whatever the uses say.
  Result<SkillResults> still = skills_record_results(
      home.path(), project.path(), SkillFacts{{"lint"}, 5, {{"lint", against}, {"lint", against}}, std::nullopt, false, false});
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->set_aside.empty());
  Result<SkillResults> nowhere =
      skills_record_results(home.path(), project.path() / "gone", SkillFacts{{"lint"}, 5, {}, first, true, true});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "there's nowhere outside the project to keep what skills did");
}

}  // namespace
}  // namespace tovrin::agent
