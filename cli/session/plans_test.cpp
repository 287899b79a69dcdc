// The plan file read back after the person's editor closed on it.
#include "cli/session/plans.hpp"

#include <gtest/gtest.h>

#include "cli/agent/turn/plan.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

TEST(PlanFile, ThePlanAsItStandsNowReadsTheFileOrFallsBackUnchanged) {
  const std::string header(agent::kPlanFileComment);
  const struct {
    const char* name;
    std::string content;
    std::string want;
    bool changed;
  } cases[] = {
      {"as written", header + "\n\n1. read\n2. change\n", "1. read\n2. change", false},
      {"edited", header + "\n\n1. read\n2. change it all\n", "1. read\n2. change it all", true},
      {"header removed", "1. read\n2. change\n3. test\n", "1. read\n2. change\n3. test", true},
      {"emptied", "", "1. read\n2. change", false},
      {"only the header", header + "\n", "1. read\n2. change", false},
      {"not text", header + "\n\n1. r\xff\xfe" "ad\n", "1. read\n2. change", false},
  };
  testing::TempDir home;
  const std::filesystem::path path = home.path() / "plan.md";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.content);
    SessionState state;
    state.plan_file = path.string();
    state.plan_text = "1. read\n2. change";
    // The waiting plan as the model wrote it, blank lines around it included.
    auto [text, changed] = plan_as_now(state, "\n1. read\n2. change\n\n");
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(changed, c.changed);
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
