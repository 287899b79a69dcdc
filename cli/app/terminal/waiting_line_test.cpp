// The waiting-question line, case by case.
#include "cli/app/terminal/waiting_line.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(WaitingLine, Table) {
  using PR = WaitingState::PullRequest;
  struct Case {
    WaitingState state;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {{1, true, 0, 1500000, std::nullopt}, {{"checks?", " \u00b7 1 check \u00b7 up to 1.5 credits"}}},
      {{3, true, 250000, 750000, std::nullopt}, {{"checks?", " \u00b7 3 checks \u00b7 up to 0.25 credits each, 0.75 in all"}}},
      {{2, false, 250000, 750000, std::nullopt}, {{"checks?", " \u00b7 2 checks \u00b7 no credits where the task runs"}}},
      {{0, false, 0, 0, PR{"fix-login", std::nullopt}}, {{"checks?", " \u00b7 0 checks \u00b7 no credits where the task runs"}}},
      {{1234, true, 1, 1234, std::nullopt}, {{"checks?", " \u00b7 1234 checks \u00b7 up to 0.000001 credits each, 0.001234 in all"}}},
      {{std::nullopt, true, 0, 0, PR{"fix-login", std::nullopt}}, {{"pull request?", " \u00b7 fix-login no remote"}}},
      {{std::nullopt, true, 0, 0, PR{"fix", "origin/main"}}, {{"pull request?", " \u00b7 fix to origin/main"}}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = waiting_question_line(c.state);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, (StatusSpan{c.want->first, 1}));
    EXPECT_EQ(got->second, (StatusSpan{c.want->second, 4}));
  }
}

}  // namespace
}  // namespace tovrin::app
