// The side jobs' cards: what the review's plan, its reports, the pull request
// and the aside hand the transcript.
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

// The card's lines at a wide width, as plain texts.
std::vector<std::string> rj_lines(const TaskCard& card) {
  std::vector<std::string> out;
  for (const WrappedLine& l : task_card_lines(card, 400)) {
    std::string text = spans_joined_text(l.left);
    if (!l.right.empty()) text += " | " + spans_joined_text(l.right);
    out.push_back(std::move(text));
  }
  return out;
}

bool rj_has(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(SideJobCards, ThePlanNamesItsChecksCostsAndKeys) {
  agent::ReviewPlan plan = rj_plan();
  task_card::ChecksStarted card = review_plan_card(plan, true);
  ASSERT_EQ(card.checks.size(), 2u);
  EXPECT_EQ(card.checks[0].name, "sql");
  EXPECT_EQ(card.files, plan.paths);
  EXPECT_EQ(card.cap_each, 250'000u);
  EXPECT_EQ(card.cap_all, 500'000u);
  EXPECT_EQ(card.budget_left, 2'000'000u);
  EXPECT_FALSE(card.built_in);
  const std::vector<std::string> lines = rj_lines(card);
  EXPECT_TRUE(rj_has(lines, "2 checks, a helper each, look at this task's changes: a.rs and b.rs, +12 \u22123")) << lines[1];
  EXPECT_TRUE(rj_has(lines, "sql, changes"));
  EXPECT_TRUE(rj_has(lines, "each may spend up to 0.25 credits, 0.5 credits at most in all, of 2 credits left of the budget"));
  EXPECT_EQ(lines.back(), "       y runs the review, n not now");

  plan.checks.problems = {"the check empty.md says nothing to look for"};
  plan.checks.skipped = 2;
  plan.place_elsewhere = true;
  plan.security = true;
  const std::vector<std::string> more = rj_lines(review_plan_card(plan, false));
  EXPECT_TRUE(rj_has(more, "the built-in security check look at this task's changes"));
  EXPECT_TRUE(rj_has(more, "where the task runs, tovrin charges no credits; the budget still holds them"));
  EXPECT_TRUE(rj_has(more, "2 checks of this folder's wait for your yes on the trust screen (/trust)"));
  EXPECT_TRUE(rj_has(more, "left out: the check empty.md says nothing to look for"));
  EXPECT_TRUE(rj_has(more, "the helpers run where this task runs, not on this computer"));
}

TEST(SideJobCards, TheReportsSayEachOutcomeAndTheCost) {
  std::vector<agent::ReviewReport> reports{
      {"changes", "tovrin code's own", "done", {{"src/main.rs:42", "the loop never ends"}, {"a.rs:1", "x"}}, "", 120'000, 3, 2, false},
      {"sql", "this project's", "done", {}, "No findings.", 30'000, 4, 1, true},
      {"docs", "this project's", "done", {}, "\n\nThe readme is old.\nIt names v1.", 0, 5, 1, false},
      {"perf", "this project's", "budget", {}, "", 0, 6, 1, false},
  };
  const std::vector<std::string> lines = rj_lines(review_reports_card(reports, true));
  EXPECT_TRUE(rj_has(lines, "4 checks found 2 things | 0.150 credits"));
  EXPECT_TRUE(rj_has(lines, "changes (2 findings) \u00b7 tovrin code's own"));
  EXPECT_TRUE(rj_has(lines, "src/main.rs:42  the loop never ends"));
  EXPECT_TRUE(rj_has(lines, "sql (no findings) \u00b7 this project's"));
  EXPECT_TRUE(rj_has(lines, "docs (no place named) \u00b7 this project's"));
  EXPECT_TRUE(rj_has(lines, "The readme is old."));
  EXPECT_TRUE(rj_has(lines, "perf (its helper didn't report (budget))"));
  // Where the task runs free, no credits stand on the row.
  EXPECT_FALSE(rj_has(rj_lines(review_reports_card(reports, false)), "credits"));
}

TEST(SideJobCards, ThePullRequestAndTheAside) {
  agent::commit::PrDraft draft;
  draft.plan.title = "Add notes";
  draft.plan.body = "\n\nThe task: write notes\n";
  draft.plan.head = "notes";
  draft.plan.base = "main";
  draft.plan.remote = agent::commit::PrRemote{"origin", "git@example:o/r.git", std::nullopt};
  draft.plan.commits = {{"abc", "one"}, {"def", "two"}, {"0123", "three"}};
  draft.plan.ahead = 1;
  draft.plan.uncommitted = {"x.txt"};
  draft.path = "/t/pr.md";
  draft.never = "the hooks folder changed in this task";
  const std::vector<std::string> ask = rj_lines(pull_request_ask_card(draft));
  EXPECT_TRUE(rj_has(ask, "PR    Add notes"));
  EXPECT_TRUE(rj_has(ask, "pushes notes to origin (git@example:o/r.git): 3 commits, 1 not pushed yet"));
  EXPECT_TRUE(rj_has(ask, "gh isn't installed here, so after the push it says where to open the pull request into main"));
  EXPECT_TRUE(rj_has(ask, "the hooks folder changed in this task: so it pushes only without your hooks"));
  EXPECT_TRUE(rj_has(ask, "x.txt isn't committed, so it isn't in it: /commit first"));
  EXPECT_TRUE(rj_has(ask, "its body: The task: write notes"));
  EXPECT_TRUE(rj_has(ask, "e opens the title and body in your editor: /t/pr.md"));

  agent::commit::PrPushed pushed{"notes", "Add notes", "https://code.example/pull/7", std::nullopt, false};
  const std::vector<std::string> done = rj_lines(pull_request_done_card(pushed));
  EXPECT_TRUE(rj_has(done, "pushed notes, without your hooks"));
  EXPECT_TRUE(rj_has(done, "opened https://code.example/pull/7"));

  agent::PendingAside aside{2, "what does it do", "It counts.\n\nThen it stops.", 1'234'567, 4};
  const std::vector<std::string> answer = rj_lines(aside_answer_card(aside, true));
  EXPECT_TRUE(rj_has(answer, "ASIDE what does it do | step 4 \u00b7 1.235 credits"));
  EXPECT_TRUE(rj_has(answer, "It counts."));
  EXPECT_TRUE(rj_has(answer, "apart from the task: its next steps don't read this; /aside keep takes it in"));
  EXPECT_TRUE(rj_has(rj_lines(task_card::AsideKept{2}), "kept: aside 2 goes with your next message"));
}

TEST(SideJobCards, APlaceIsElsewhereUnlessThisComputerNamesIt) {
  EXPECT_TRUE(review_place_elsewhere(std::nullopt));
  EXPECT_FALSE(review_place_elsewhere("this computer"));
  EXPECT_FALSE(review_place_elsewhere("provider openai"));
  EXPECT_TRUE(review_place_elsewhere("Dozovo"));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
