// The rows of the trust question: a skill's files in one row with their
// count and the state of the least trusted, scripts right after the file whose
// commands run them, and the rest by kind.
#include <gtest/gtest.h>

#include "cli/session/worker/trust.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::TrustEntry;
using agent::TrustKind;
using agent::TrustState;

TrustEntry trust_entry(TrustKind kind, std::string path, TrustState state = TrustState::pinned,
                       std::optional<std::string> skill = {}, std::optional<std::string> server = {}) {
  TrustEntry e;
  e.kind = kind;
  e.path = std::move(path);
  e.state = state;
  e.skill = std::move(skill);
  e.server = std::move(server);
  return e;
}

std::vector<std::string> row_words(const std::vector<TrustRow>& rows) {
  std::vector<std::string> out;
  for (const TrustRow& r : rows)
    out.push_back(std::to_string(r.kind) + " " + r.text + " x" + std::to_string(r.count) + " s" +
                  std::to_string(r.state));
  return out;
}

TEST(TrustRows, SkillsGroupScriptsFollowTheirFileAndTheRestGoesByKind) {
  const std::vector<TrustEntry> entries = {
      trust_entry(TrustKind::script, "scripts/h.sh", TrustState::pinned),
      trust_entry(TrustKind::skill, ".agents/skills/d/SKILL.md", TrustState::pinned, "d"),
      trust_entry(TrustKind::skill, ".agents/skills/d/run.sh", TrustState::changed, "d"),
      trust_entry(TrustKind::skill, ".agents/skills/d/notes.md", TrustState::pinned, "d"),
      trust_entry(TrustKind::hooks, ".tovrin/hooks.json", TrustState::fresh),
      trust_entry(TrustKind::script, "scripts/h.sh", TrustState::fresh),
      trust_entry(TrustKind::script, "db.sh", TrustState::pinned, {}, "db"),
      trust_entry(TrustKind::rules, "AGENTS.md", TrustState::pinned),
  };
  EXPECT_EQ(row_words(trust_rows_of(entries)),
            (std::vector<std::string>{"0 AGENTS.md x1 s2", "2 d x3 s1", "4 .tovrin/hooks.json x1 s0",
                                      "7 scripts/h.sh x2 s0", "7 db.sh x1 s2"}));
  // Without the hooks and MCP files' own rows their scripts come last, the hooks' first.
  EXPECT_EQ(row_words(trust_rows_of({entries[6], entries[0], entries[7]})),
            (std::vector<std::string>{"0 AGENTS.md x1 s2", "7 scripts/h.sh x1 s2", "7 db.sh x1 s2"}));
  EXPECT_TRUE(trust_rows_of({}).empty());
}

}  // namespace
}  // namespace tovrin::tui::rozadu
