// The worker's side jobs: the goal, /export, /commit, the pull request's draft
// and push, the review's plan and run, and the aside.
#include "cli/session/worker/worker_state.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/aside/aside.hpp"
#include "cli/agent/commit/job.hpp"
#include "cli/agent/sprout/yours.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/longtask/goal.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/review/review.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "cli/agent/turn/mcp_prompts.hpp"
#include "cli/agent/turn/memory_learn.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "cli/session/worker/agents_commands.hpp"
#include "cli/session/worker/attempts_commands.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/session/worker/prompt_commands.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/worker/earlier_tasks.hpp"
#include "cli/session/worker/export_command.hpp"
#include "cli/session/worker/memory_commands.hpp"
#include "cli/session/worker/own_commands.hpp"
#include "cli/session/worker/place_moves.hpp"
#include "cli/session/worker/review_changes.hpp"
#include "cli/session/worker/review_job.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/session/worker/session_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/trust.hpp"
#include "cli/session/worker/status_report.hpp"
#include "cli/session/worker/waiting.hpp"

namespace tovrin::tui::rozadu {

using namespace worker_events;

namespace {

// Whether the task's place charges credits: this computer, the person's own
// server and a provider under their key don't.
bool worker_place_charges(const WorkerState& w) {
  return !place_label_is_valid(w.task->options.place.value_or(""));
}

// The goal as it stands, as its report carries it: the goal's command (none
// without a goal), the last check's words and its two counters.
worker_events::SideJob goal_state(const agent::TurnState& task) {
  worker_events::SideJob report;
  report.kind = worker_events::SideJob::Kind::GoalReport;
  report.command = task.goal.command;
  report.checks = task.goal.checks;
  report.same = task.goal.same;
  if (task.goal.last_failure) report.last_failure = task.goal.last_failure->words;
  return report;
}

}  // namespace

// The goal's side jobs: how it stands, clearing it, and setting it with its first check.
Task<void> worker_goal(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  using Kind = worker_events::SideJob::Kind;
  if (c.byte == 1) {
    w->events.send(goal_state(task));
    co_return;
  }
  if (c.byte == 2) {
    worker_events::SideJob cleared;
    cleared.kind = Kind::GoalCleared;
    cleared.command = agent::goal_command(task);
    w->events.send(std::move(cleared));
    co_return;
  }
  if (std::optional<std::string> refused = co_await agent::goal_set_checked(task, c.text)) {
    // Nothing was tried: a refusal, in a plain notice, and the side job is over.
    w->notice(std::move(*refused));
    worker_events::SideJob ended;
    ended.kind = Kind::JobEnded;
    w->events.send(std::move(ended));
    co_return;
  }
  const std::string command = task.goal.command.value_or("");
  StopSignal stop = stop_signal_new();
  w->task->hook_stop_signal = stop;
  auto result = std::make_shared<agent::GoalJobResult>();
  auto check = [](std::shared_ptr<WorkerState> s, StopSignal st, std::shared_ptr<agent::GoalJobResult> out) -> Task<void> {
    *out = co_await agent::goal_job(*s->task, st);
  };
  static constexpr const char* kWaits = "that waits for the goal's check: esc stops it";
  // Messages typed during the check stay in the queue: the next turn takes them.
  std::vector<std::string> kept =
      co_await race_with_commands(w, check(w, stop, result), stop, kWaits, worker_goal_commands(kWaits), false);
  if (!w->open) co_return;
  switch (result->kind) {
    case agent::GoalJobResult::Kind::passed: {
      worker_events::SideJob ended;
      ended.kind = Kind::GoalEnded;
      ended.command = command;
      w->events.send(std::move(ended));
      break;
    }
    case agent::GoalJobResult::Kind::stopped: {
      w->notice("you stopped the goal's check, so no goal is set");
      worker_events::SideJob ended;
      ended.kind = Kind::JobEnded;
      w->events.send(std::move(ended));
      break;
    }
    case agent::GoalJobResult::Kind::failed: {
      worker_events::SideJob started;
      started.kind = Kind::GoalStarted;
      started.command = command;
      started.text = result->words;
      w->events.send(std::move(started));
      // The failure's message goes next; what the person typed during the
      // check waits in the queue, which that turn takes.
      co_await worker_message_turns(w, std::move(result->message));
      co_return;
    }
  }
  co_await worker_after_own_job(w, std::move(kept), false);
}

// /commit: alone, what it would commit; with yes or words, the commit job.
// "/export": the file is built and written on the blocking pool.
Task<void> worker_export(std::shared_ptr<WorkerState> w, std::string text) {
  const ExportChoice choice = export_choice(text);
  ExportTask task;
  if (w->task->record_file) task.record = w->task->record_file->path();
  task.sealing = w->task->options.record_sealing.get();
  task.folder = w->task->folder;
  task.task_id = w->task->task_id;
  task.store = w->task->checkpoints.checkpoint_store;
  task.model_words = w->short_name;
  task.markdown = w->task_markdown;
  const std::uint64_t now = agent::epoch_ms(std::chrono::system_clock::now());
  ExportAnswer answer = co_await run_blocking(
      [&] { return choice.html ? task_html_export(task, choice, now) : task_markdown_write(task, choice); });
  w->notice(std::move(answer.text), answer.failure);
}

Task<void> worker_commit(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  if (c.byte == 0) {
    std::string preview = co_await run_blocking([&] { return agent::commit::commit_preview_text(task); });
    w->notice(std::move(preview));
    w->events.send(TurnClosed{});
    co_return;
  }
  std::optional<std::string> subject;
  if (c.byte == 2) subject = std::move(c.text);
  StopSignal stop = stop_signal_new();
  w->task->hook_stop_signal = stop;
  auto result = std::make_shared<agent::commit::CommitResult>(agent::commit::NotCommitted{});
  auto job = [](std::shared_ptr<WorkerState> s, std::optional<std::string> words, StopSignal st,
                std::shared_ptr<agent::commit::CommitResult> out) -> Task<void> {
    *out = co_await agent::commit::commit_job(*s->task, std::move(words), s->settings.client, st);
  };
  static constexpr const char* kWaits = "that waits for the commit: esc stops it";
  std::vector<std::string> kept =
      co_await race_with_commands(w, job(w, std::move(subject), stop, result), stop, kWaits, worker_commit_commands(kWaits));
  if (!w->open) co_return;
  // The status first, then the commit's answer, then what was typed meanwhile.
  co_await task_status_send(w->events, task);
  std::vector<std::string> hooks_now;
  if (const auto* done = std::get_if<agent::commit::Committed>(&*result); done && done->hooks)
    hooks_now = co_await run_blocking([&] {
      std::vector<std::string> names;
      for (auto& [name, summary] : agent::commit::commit_hooks_found(task)) names.push_back(name);
      return names;
    });
  auto [words, failed] = agent::commit::commit_result_words(*result, hooks_now);
  w->notice(std::move(words), failed);
  co_await worker_after_job(w, std::move(kept), false);
}

// /pr: the draft written and the push offered, or why there's nothing to push.
Task<void> worker_pr_draft(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  std::optional<std::string> words;
  if (!c.text.empty()) words = std::move(c.text);
  auto drafted = co_await run_blocking([&] { return agent::commit::pr_draft_edit(task, std::move(words)); });
  if (auto* refused = std::get_if<std::string>(&drafted)) {
    w->notice(std::move(*refused));
    w->events.send(TurnClosed{});
    co_return;
  }
  agent::commit::PrDraft& draft = std::get<agent::commit::PrDraft>(drafted);
  const agent::commit::PrPlan& plan = draft.plan;
  worker_events::SideJob offer;
  offer.kind = worker_events::SideJob::Kind::PushOffered;
  offer.text = plan.title;
  w->pr_shown.clear();
  for (const agent::RunFileChange& f : draft.findings) w->pr_shown.push_back(f.path);
  for (const agent::commit::HookSummary& h : plan.hooks) offer.hooks.push_back("pre-push: " + h.summary);
  offer.never = draft.never;
  offer.draft = draft.path.string();
  FinishOffer waiting;
  waiting.pull_request = FinishOffer::PullRequest{plan.head, std::nullopt};
  if (plan.remote) waiting.pull_request->target = plan.remote->name + "/" + plan.base;
  waiting.push_hooks = !plan.hooks.empty();
  waiting.push_hooks_failed = draft.never.has_value();
  offer.offer = std::move(waiting);
  // A line under the card names the main keys; plain lines show the status
  // line's answers in its place.
  if (!plan.hooks.empty())
    offer.lines.push_back(draft.never ? "n pushes without your hooks, esc stops" : "y pushes with your hooks, n without them, esc stops");
  else offer.lines.push_back("y pushes and opens it, n not now");
  offer.card = pull_request_ask_card(draft);
  w->events.send(std::move(offer));
  w->events.send(TurnClosed{});
}

// The person's yes to the push: the branch pushed and the pull request opened.
Task<void> push_job(std::shared_ptr<WorkerState> w, SessionCommand c) {
  worker_events::SideJob pushing;
  pushing.kind = worker_events::SideJob::Kind::Pushing;
  w->events.send(std::move(pushing));
  agent::commit::PrYes yes{w->pr_shown, c.number.value_or(0) == 1};
  StopSignal stop = stop_signal_new();
  auto result = std::make_shared<std::variant<agent::commit::PrPushed, std::string>>(std::string());
  auto job = [](std::shared_ptr<WorkerState> s, agent::commit::PrYes y, StopSignal st,
                std::shared_ptr<std::variant<agent::commit::PrPushed, std::string>> out) -> Task<void> {
    *out = co_await agent::commit::pr_open(*s->task, std::move(y), st);
  };
  static constexpr const char* kWaits = "that waits for the push: esc stops it";
  // Messages typed meanwhile wait in the queue until the report is out.
  (void)co_await race_with_commands(w, job(w, std::move(yes), stop, result), stop, kWaits,
                                    worker_job_asks_report_first(kWaits), false);
  if (!w->open) co_return;
  if (auto* failed = std::get_if<std::string>(&*result)) {
    w->notice(std::move(*failed), true);
    worker_events::SideJob ended;
    ended.kind = worker_events::SideJob::Kind::JobEnded;
    w->events.send(std::move(ended));
  } else {
    agent::commit::PrPushed& done = std::get<agent::commit::PrPushed>(*result);
    worker_events::SideJob report;
    report.kind = worker_events::SideJob::Kind::PushDone;
    report.text = done.title;
    report.card = pull_request_done_card(done);
    w->events.send(std::move(report));
  }
  co_await worker_after_job_report(w, false);
}

// /review and /review security: the plan the person answers, or why there's
// nothing to review.
Task<void> worker_review_plan(std::shared_ptr<WorkerState> w, bool security) {
  auto prepared = co_await agent::review_prepare(*w->task, security);
  if (auto* words = std::get_if<std::string>(&prepared)) {
    w->notice(std::move(*words));
    co_return;
  }
  agent::ReviewPlan& plan = std::get<agent::ReviewPlan>(prepared);
  plan.place_elsewhere = review_place_elsewhere(w->task->options.place);
  const bool charged = worker_place_charges(*w);
  worker_events::SideJob offer;
  offer.kind = worker_events::SideJob::Kind::ReviewPlan;
  offer.card = review_plan_card(plan, charged);
  offer.security = security;
  FinishOffer waiting;
  waiting.checks_waiting = plan.checks.checks.size();
  waiting.place_charges = charged;
  waiting.check_max_micros = plan.share;
  waiting.all_max_micros = plan.total;
  offer.offer = std::move(waiting);
  w->events.send(std::move(offer));
}

// The person's yes to the plan: the review's helpers at work, raced against
// the screen's commands; what's typed meanwhile is the next message after it.
Task<void> worker_review_run(std::shared_ptr<WorkerState> w, bool security) {
  using Kind = worker_events::SideJob::Kind;
  worker_events::SideJob started;
  started.kind = Kind::ReviewStarted;
  w->events.send(std::move(started));
  StopSignal stop = stop_signal_new();
  w->task->hook_stop_signal = stop;
  using Outcome = std::variant<std::vector<agent::ReviewReport>, std::string>;
  auto result = std::make_shared<Outcome>(std::string());
  auto job = [](std::shared_ptr<WorkerState> s, bool sec, StopSignal st, std::shared_ptr<Outcome> out) -> Task<void> {
    *out = co_await agent::review_job(*s->task, s->settings.client, st, sec);
  };
  static constexpr const char* kWaits = "that waits for the review: esc stops it";
  // Messages typed meanwhile wait in the queue until the report is out.
  (void)co_await race_with_commands(w, job(w, security, stop, result), stop, kWaits,
                                    worker_job_asks_report_first(kWaits), false);
  if (!w->open) co_return;
  worker_events::SideJob report;
  if (auto* words = std::get_if<std::string>(&*result)) {
    w->notice(std::move(*words));
    report.kind = Kind::JobEnded;
  } else {
    report.kind = Kind::ReviewDone;
    report.card = review_reports_card(std::get<std::vector<agent::ReviewReport>>(*result), worker_place_charges(*w));
  }
  w->events.send(std::move(report));
  co_await worker_after_job_report(w, true);
}

// /aside QUESTION: answered in a step beside the task; /aside keep takes it in.
Task<void> worker_aside(std::shared_ptr<WorkerState> w, SessionCommand c) {
  using Kind = worker_events::SideJob::Kind;
  if (c.byte == 9) {
    auto kept = agent::aside_keep(*w->task);
    if (auto* words = std::get_if<std::string>(&kept)) {
      w->notice(std::move(*words));
      co_return;
    }
    worker_events::SideJob report;
    report.kind = Kind::AsideKept;
    report.n = std::get<agent::PendingAside>(kept).n;
    report.card = task_card::AsideKept{report.n};
    w->events.send(std::move(report));
    co_return;
  }
  StopSignal stop = stop_signal_new();
  auto result = std::make_shared<std::variant<agent::PendingAside, std::string>>(std::string());
  auto job = [](std::shared_ptr<WorkerState> s, std::string q, StopSignal st,
                std::shared_ptr<std::variant<agent::PendingAside, std::string>> out) -> Task<void> {
    *out = co_await agent::aside_job(*s->task, s->settings.client, std::move(q), st);
  };
  static constexpr const char* kWaits = "that waits for the aside: esc stops it";
  // Messages typed meanwhile wait in the queue until the report is out.
  (void)co_await race_with_commands(w, job(w, std::move(c.text), stop, result), stop, kWaits,
                                    worker_job_asks_report_first(kWaits), false);
  if (!w->open) co_return;
  worker_events::SideJob report;
  if (auto* words = std::get_if<std::string>(&*result)) {
    w->notice(std::move(*words));
    report.kind = Kind::JobEnded;
  } else {
    const agent::PendingAside& aside = std::get<agent::PendingAside>(*result);
    report.kind = Kind::AsideAnswered;
    report.text = aside.answer;
    report.n = aside.n;
    report.card = aside_answer_card(aside, worker_place_charges(*w));
  }
  w->events.send(std::move(report));
  co_await worker_after_job_report(w, true);
}

}  // namespace tovrin::tui::rozadu
