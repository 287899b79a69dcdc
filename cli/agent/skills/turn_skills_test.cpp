// Which of a message's commands a draft may come from, and which commands hold
// a secret and so make no run at all.
#include "cli/agent/skills/turn_skills.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
      {"make test", false},
      {"pytest -k token_parsing tests/", false},
      {"python3 -m unittest -q", false},
  };
  for (const Case& c : cases) EXPECT_EQ(command_holds_secret(c.command), c.secret) << c.command;
}

}  // namespace
}  // namespace tovrin::agent
