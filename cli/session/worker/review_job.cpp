#include "cli/session/worker/review_job.hpp"

#include <fmt/format.h>

#include "cli/agent/turn/runs_later.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {

task_card::ChecksStarted review_plan_card(const agent::ReviewPlan& plan, bool charged) {
  task_card::ChecksStarted card;
  for (const agent::ReviewCheck& c : plan.checks.checks) card.checks.push_back(CheckPlan{c.name, c.description.value_or("")});
  card.files = plan.paths;
  card.added = plan.added;
  card.removed = plan.removed;
  card.cap_each = plan.share;
  card.cap_all = plan.total;
  card.budget_left = plan.left;
  card.waits = plan.checks.skipped;
  card.charged = charged;
  card.built_in = plan.security;
  for (const std::string& p : plan.checks.problems) card.notes.push_back("left out: " + p);
  if (plan.place_elsewhere)
    card.notes.push_back("the helpers run where this task runs, not on this computer: the task's changes go there");
  // Plain lines have no status line to name the keys: the card names them.
  card.notes.push_back("y runs the review, n not now");
  return card;
}

task_card::ChecksFound review_reports_card(const std::vector<agent::ReviewReport>& reports, bool charged) {
  task_card::ChecksFound card;
  card.charged = charged;
  for (const agent::ReviewReport& r : reports) {
    CheckResult result;
    result.name = r.name;
    result.description = r.whose;
    result.no_report = r.ended;
    result.report = r.report;
    result.spent = r.cost;
    result.reported_none = r.none;
    for (const agent::CheckFinding& f : r.findings)
      result.findings.push_back(CheckFinding{f.text, f.location.empty() ? std::nullopt : std::optional(f.location)});
    card.results.push_back(std::move(result));
  }
  return card;
}

task_card::PullRequestAsk pull_request_ask_card(const agent::commit::PrDraft& draft) {
  const agent::commit::PrPlan& plan = draft.plan;
  PullRequestPlan p;
  p.title = plan.title;
  p.body = plan.body;
  p.branch = plan.head;
  p.base = plan.base;
  if (plan.remote) p.remote = std::pair(plan.remote->name, plan.remote->address);
  p.commits = plan.commits.size();
  p.unpushed = std::min<std::uint64_t>(plan.ahead, p.commits);
  p.gh = plan.gh;
  for (const agent::commit::HookSummary& h : plan.hooks) p.hooks.emplace_back(h.path, h.summary);
  for (const agent::RunFileChange& f : draft.findings)
    p.run_files.push_back(PlanRunFile{f.path, f.reason, agent::changed_files_summary(f)});
  p.uncommitted = plan.uncommitted;
  p.no_hooks_reason = draft.never;
  p.draft = draft.path.string();
  return task_card::PullRequestAsk{std::move(p)};
}

task_card::PullRequestDone pull_request_done_card(const agent::commit::PrPushed& pushed) {
  return task_card::PullRequestDone{pushed.pushed, pushed.with_hooks, pushed.address, pushed.note};
}

task_card::AsideAnswer aside_answer_card(const agent::PendingAside& aside, bool charged) {
  return task_card::AsideAnswer{aside.question, aside.step, charged, aside.cost, aside.answer};
}

bool review_place_elsewhere(const std::optional<std::string>& place) {
  return !place || !place_label_is_valid(*place);
}

}  // namespace tovrin::tui::rozadu
