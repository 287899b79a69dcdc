// The review's plan and reports in the words the screen shows.
#include "cli/session/worker/review_job.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui::rozadu {
namespace {

agent::ReviewPlan rj_plan() {
  agent::ReviewPlan plan;
  plan.paths = {"a.rs", "b.rs"};
  plan.added = 12;
  plan.removed = 3;
  agent::ReviewCheck sql{"sql", "Find raw SQL.", "raw queries", std::filesystem::path("/p/.agents/checks/sql.md")};
  plan.checks.checks = {sql, agent::review_builtin_check(false)};
  plan.share = 250'000;
  plan.total = 500'000;
  plan.left = 2'000'000;
  return plan;
}

TEST(ReviewWords, ThePlanNamesItsChecksCostsAndKeys) {
  agent::ReviewPlan plan = rj_plan();
  ReviewWords words = review_plan_words(plan);
  EXPECT_EQ(words.head, "2 checks over 2 files, +12 \u22123: a look-only helper each");
  EXPECT_EQ(words.lines, (std::vector<std::string>{
                             "sql (this project's, from sql.md): raw queries",
                             "changes (tovrin code's own): what the change gets wrong",
                             "each helper may spend 0.25 credits, 0.5 in all, of the 2 left",
                             "y runs the review, n not now",
                         }));
  plan.checks.problems = {"the check empty.md says nothing to look for"};
  plan.checks.skipped = 2;
  plan.place_elsewhere = true;
  plan.security = true;
  plan.paths = {"a.rs"};
  words = review_plan_words(plan);
  EXPECT_EQ(words.head, "the security check over 1 file, +12 \u22123: a look-only helper each");
  EXPECT_EQ(words.lines[2], "left out: the check empty.md says nothing to look for");
  EXPECT_EQ(words.lines[3], "2 check files not read: this folder's own files wait for your yes as they are now (/trust)");
  EXPECT_EQ(words.lines[5], "the helpers run where this task runs, not on this computer: the task's changes go there");
}

TEST(ReviewWords, TheReportsSayEachOutcome) {
  std::vector<agent::ReviewReport> reports{
      {"changes", "tovrin code's own", "done", {{"src/main.rs:42", "the loop never ends"}, {"a.rs:1", "x"}}, "", 120'000, 3, 2, false},
      {"sql", "this project's", "done", {}, "No findings.", 30'000, 4, 1, true},
      {"docs", "this project's", "done", {}, "The readme is old.", 0, 5, 1, false},
      {"perf", "this project's", "budget", {}, "", 0, 6, 1, false},
  };
  ReviewWords words = review_reports_words(reports);
  EXPECT_EQ(words.head, "4 checks looked at this task's changes: 2 findings");
  EXPECT_EQ(words.lines, (std::vector<std::string>{
                             "changes (tovrin code's own), helper 3: 2 findings",
                             "  src/main.rs:42: the loop never ends",
                             "  a.rs:1: x",
                             "sql (this project's), helper 4: no findings",
                             "docs (this project's), helper 5: no finding with a place; its report goes to the model",
                             "perf (this project's), helper 6: its helper didn't report (budget)",
                             "the helpers spent 0.15 credits; tovrin code reads what they found at its next step, and "
                             "you decide what's done about it",
                         }));
  EXPECT_EQ(review_reports_words({}).head, "0 checks looked at this task's changes: no findings");
}

TEST(ReviewWords, APlaceIsElsewhereUnlessThisComputerNamesIt) {
  EXPECT_TRUE(review_place_elsewhere(std::nullopt));
  EXPECT_FALSE(review_place_elsewhere("this computer"));
  EXPECT_FALSE(review_place_elsewhere("provider openai"));
  EXPECT_TRUE(review_place_elsewhere("Dozovo"));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
