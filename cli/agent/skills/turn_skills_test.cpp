// Which of a message's commands a draft may come from, and which commands hold
// a secret and so make no run at all.
#include "cli/agent/skills/turn_skills.hpp"

#include <gtest/gtest.h>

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
