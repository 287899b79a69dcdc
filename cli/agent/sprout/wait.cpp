// The helpers' waiter: hooks, the shared setting, the jobs side by side, and
// the jobs started for kinds the person named.
#include "cli/agent/sprout/wait.hpp"

#include <cstdlib>
#include <map>
#include <random>

#include <fmt/format.h>

#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/runner/internet_state.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/sprout/writing.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include <algorithm>
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent::sprout {
namespace {

namespace fs = std::filesystem;

Task<void> wait_stop(StopSignal stop) { (void)co_await stop.wait(); }
Task<void> wait_done(Watch<bool> done) { (void)co_await done.wait_until([](bool v) { return v; }); }

// The person's stop of the step (or a change of model) stops the helpers.
Task<void> turn_stop_to_helpers(StopSignal turn, StopSignal helpers, Watch<bool> done) {
  Result<std::size_t> first = co_await detail::first_of(wait_stop(turn), wait_done(done));
  if (first && *first == 0) helpers.request();
}

// A stop of the helpers from anywhere but the person's "/helpers stop" (a helper's
// card answered "stop") stops the step too.
Task<void> helpers_stop_to_turn(StopSignal helpers, StopSignal turn, Watch<bool> done,
                                std::shared_ptr<SproutRunnerSlot> slot) {
  Result<std::size_t> first = co_await detail::first_of(wait_stop(helpers), wait_done(done));
  if (!first || *first != 0) co_return;
  if (!sprout_runner_slot_person_stopped(*slot)) turn.request();
}

struct JobsLeft {
  std::size_t left = 0;
};

Task<void> one_helper(std::shared_ptr<ModelClient> client, std::shared_ptr<const SproutContext> ctx, const SproutJob* job,
                      StopSignal stop, SproutSend send, SproutJobResult* end, JobsLeft* left, Watch<bool> done) {
  std::shared_ptr<ModelClient> model = job->model_client ? job->model_client : client;
  *end = co_await run_sprout(model, ctx, *job, stop, send);
  if (--left->left == 0) done.set(true);
}


std::string helper_agent_id(std::uint32_t number) { return fmt::format("helper{}", number); }

// SubagentStart for each job in order; the first job whose hooks ask to stop
// the task gives its reason, which becomes the task's pending stop, and the
// jobs after it run no hooks.
Task<std::optional<std::string>> run_subagent_start_hooks(TurnState& state, const std::vector<SproutJob>& jobs) {
  for (const SproutJob& job : jobs) {
    const std::string_view event = "SubagentStart";
    std::optional<std::string> subject = "helper";
    json::Json fields{{"agent_id", helper_agent_id(job.number)}, {"agent_type", "helper"}, {"job", job.job}};
    hooks::HookOutcome started = co_await hooks::run_event_hooks(state, event, std::move(subject), std::move(fields));
    if (started.stopped) {
      state.hook_stop_pending = *started.stopped;
      co_return std::move(started.stopped);
    }
  }
  co_return std::nullopt;
}

// SubagentStop for one finished job; a stop its hooks ask for becomes the
// task's pending stop.
Task<void> run_subagent_stop_hooks(TurnState& state, std::uint32_t number, std::string outcome, std::string report) {
  const std::string_view event = "SubagentStop";
  std::optional<std::string> subject = "helper";
  json::Json fields{{"agent_id", helper_agent_id(number)},
                    {"agent_type", "helper"},
                    {"stop_hook_active", false},
                    {"last_assistant_message", std::move(report)},
                    {"outcome", std::move(outcome)}};
  hooks::HookOutcome stopped = co_await hooks::run_event_hooks(state, event, std::move(subject), std::move(fields));
  if (stopped.stopped) state.hook_stop_pending = std::move(*stopped.stopped);
}

// A kind that names a model other than the task's: its helpers run on that
// model when the host reaches it at the task's place, else on the task's, said
// once per kind and model.
Task<void> kind_model_settle(TurnState& state, SproutJob& job) {
  if (kind_model_inherits(job.kind->model)) co_return;
  const std::string name(trim_white_space(*job.kind->model));
  if (model_name_match(name, {state.model})) co_return;
  std::string key = job.kind->name;
  key.push_back('\0');
  key += name;
  if (auto found = state.kind_model_table.find(key); found != state.kind_model_table.end()) {
    if (found->second) {
      job.model = found->second->first;
      job.model_client = found->second->second;
    }
    co_return;
  }
  std::string why = "this way of running tovrin code reaches no other model";
  if (state.reach_model) {
    auto reached = co_await state.reach_model(state.options.place, name);
    if (auto* got = std::get_if<std::pair<std::string, std::shared_ptr<ModelClient>>>(&reached)) {
      turn_emit(state, turn_note_info(fmt::format("the helper kind {} runs on its own model, {}", job.kind->name,
                                                  outside_line(got->first))));
      job.model = got->first;
      job.model_client = got->second;
      state.kind_model_table.emplace(std::move(key), std::move(*got));
      co_return;
    }
    why = std::get<std::string>(std::move(reached));
  }
  turn_emit(state, turn_note_info(fmt::format("the helper kind {} names the model {}: {}; it runs on this task's model",
                                              job.kind->name, outside_line(name), why)));
  state.kind_model_table.emplace(std::move(key), std::nullopt);
}

Task<void> writing_job_body(TurnState& state, const SproutJob& job, std::shared_ptr<ModelClient> client,
                            std::string kind, StopSignal stop, SproutJobResult& end, std::uint32_t step, Watch<bool> done) {
  co_await sprout_run_writing(state, job, std::move(client), std::move(kind), stop, end, step);
  done.set(true);
}

// The turn's stop reaches a running writing job only through its stop handle:
// the loop is never dropped, it ends at its next look at the handle.
Task<void> writing_job_stop_pass(Watch<bool> loop_done, StopSignal watch, StopSignal handle) {
  WritingRaceOff off;
  for (;;) {
    const Result<std::size_t> first = co_await writing_job_race(loop_done, watch, off);
    if (!first || *first != 1) co_return;
    handle.request();
    off.watch = true;
  }
}

// One writing job between its SubagentStart and SubagentStop hooks, the turn's
// stop passed on to it through its own stop, which "/helpers stop" reaches too.
// `share` is the job's share as the budget stands now; a job its hook stops
// keeps the share it was given.
Task<SproutJobResult> writing_job_run(TurnState& state, const SproutJob& job, std::shared_ptr<ModelClient> client,
                                StopSignal stop, std::uint32_t step, std::uint64_t share) {
  SproutJobResult end = sprout_end_new(job);
  end.share = share;
  const std::string kind = job.kind ? job.kind->name : std::string("helper");
  const std::vector<SproutJob> one{job};
  const std::optional<std::string> stop_reason = co_await run_subagent_start_hooks(state, one);
  if (stop_reason) co_return hook_stopped_result(job);
  turn_emit(state, events::HelperStarted{job.number, step, job.job, share, end.limit,
                                         job.kind ? std::optional<std::string>(kind) : std::nullopt, true, job.model});
  turn_record(state, "helper",
              json::Json{{"helper", job.number},
                         {"step", step},
                         {"call", job.label},
                         {"job", job.job},
                         {"share", share},
                         {"steps", end.limit},
                         {"kind", kind},
                         {"writes", true},
                         {"model", job.model ? json::Json(*job.model) : json::Json()}});
  turn_emit(state, turn_note_info(fmt::format("helper {}, {}, works in the project now ({}); tovrin code waits for it",
                                              job.number, kind,
                                              kind_rights_words(KindRights{job.changes_files, job.runs_commands}))));
  StopSignal own_stop;
  Watch<bool> done(false);
  sprout_runner_slot_set(*state.sprout_runner_slot, own_stop, 1);
  std::vector<Task<void>> tasks;
  tasks.push_back(writing_job_body(state, job, client, kind, own_stop, end, step, done));
  tasks.push_back(writing_job_stop_pass(done, stop, own_stop));
  co_await join_all(std::move(tasks));
  sprout_runner_slot_clear(*state.sprout_runner_slot);
  state.helper_call.reset();
  const std::string outcome(sprout_outcome_word(end.outcome));
  turn_record(state, "helper_done", json::Json{{"helper", job.number},
                                               {"outcome", outcome},
                                               {"why", end.why},
                                               {"steps", end.step},
                                               {"spent", end.spent},
                                               {"report", end.report},
                                               {"read", end.read},
                                               {"changed", end.changed}});
  turn_emit(state, events::HelperDone{job.number, outcome, end.step, end.spent, end.report});
  const std::uint32_t number = job.number;
  co_await run_subagent_stop_hooks(state, number, outcome, end.report);
  co_return end;
}

}  // namespace

PermissionRules helper_rules(const permissions::PermissionSet& set) {
  return [set](const PermissionRequest& request) -> std::optional<PermissionVerdict> {
    permissions::PermissionQuery query;
    if (request.command) {
      query.kind = permissions::RuleKind::command;
      query.command_line = *request.command;
    } else {
      query.kind = permissions::RuleKind::read;
      query.project_paths = request.read_paths;
      query.added_folder_paths = request.added_folder_paths;
    }
    std::optional<permissions::PermissionVerdict> v = permissions::permissions_decide(set, query);
    if (!v) return std::nullopt;
    const PermissionDecision decision = v->decision == permissions::PermissionDecision::deny  ? PermissionDecision::Deny
                                        : v->decision == permissions::PermissionDecision::ask ? PermissionDecision::Ask
                                                                                               : PermissionDecision::Allow;
    return PermissionVerdict{decision, v->rule_text};
  };
}

Task<Result<std::size_t>> writing_job_race(Watch<bool> loop_done, StopSignal watch, WritingRaceOff off) {
  if (off.loop && off.watch) co_return std::size_t{2};
  if (off.watch) {
    Result<bool> ended = co_await loop_done.wait_until([](bool v) { return v; });
    if (!ended) co_return std::unexpected(std::move(ended).error());
    co_return std::size_t{0};
  }
  if (off.loop) {
    Status changed = co_await watch.wait();
    if (!changed) co_return std::unexpected(std::move(changed).error());
    co_return std::size_t{1};
  }
  // The branch looked at first is drawn afresh at each race, so when both have
  // ended neither wins every time.
  static thread_local std::minstd_rand draw{std::random_device{}()};
  if ((draw() & 1u) != 0) {
    Result<std::size_t> first = co_await detail::first_of(wait_stop(watch), wait_done(loop_done));
    if (!first) co_return std::unexpected(std::move(first).error());
    co_return std::size_t{*first == 0 ? 1u : 0u};
  }
  Result<std::size_t> first = co_await detail::first_of(wait_done(loop_done), wait_stop(watch));
  if (!first) co_return std::unexpected(std::move(first).error());
  co_return *first;
}

Task<SproutContext> sprout_context_new(TurnState& state, std::uint32_t step) {
  SproutContext ctx;
  ctx.project = state.workspace.project.empty() ? state.folder : state.workspace.project;
  ctx.added_folders = state.workspace.added_folders;
  ctx.skills = state.workspace.skills;
  ctx.home = state.options.home_folder;
  for (const PromptSection& part : rozadu_system_prompt(state.options.mode != TaskMode::plan, state.facts, std::nullopt))
    if (part.kind == "project") {
      ctx.project_line = part.text;
      break;
    }
  ctx.task_id = state.task_id;
  ctx.window = state.window;
  const SproutLimits limits = sprout_limits(state.window, state.window_reserve);
  ctx.room = limits.room;
  ctx.request_limit = limits.request_limit;
  ctx.half = limits.half;
  ctx.quarter = limits.quarter;
  ctx.compaction_point = limits.compaction_point;
  ctx.five_eighths = limits.five_eighths;
  ctx.report_effort = shaped_side_effort(state);
  ctx.read_price = state.step_prices.first;
  ctx.written_price = state.step_prices.second;
  ctx.token_factor = state.tokens_factor;
  ctx.person = state.options.ask_callback;
  ctx.step = step;
  ctx.keeps_thinking = state.keep_thinking;
  ctx.sleep = state.retry_sleep;
  ctx.record_on_disk = [&state](std::string_view kind, json::Json fields) -> Status {
    if (!state.record_file) return {};
    return task_record_append_flush(*state.record_file, kind, std::move(fields));
  };
  ctx.commands.settings.project = ctx.project;
  ctx.commands.settings.added = ctx.added_folders;
  ctx.commands.settings.runs_in_sandbox = state.options.sandboxed;
  ctx.commands.settings.program_home = state.options.home_folder;
  // The task's own tools: its sandbox, network and environment, and the person's rules.
  if (runner::TaskTools* tools = co_await runner::task_tools_ready(state)) {
    ctx.commands = tools->commands;
    // The helper's commands reach the task's proxy as the task's own do: started
    // here when no command of the task has started it yet.
    co_await command_proxy_prepare(state, ctx.commands);
    ctx.host.rules = helper_rules(tools->rules);
    ctx.host.kept_from_search = runner::search_kept_by_rules(*tools);
    ctx.map_cache_folder = tools->search.map_cache_folder;
  }
  ctx.host.asker = person_asker_of(ctx.person);
  ctx.scratch = state.scratch_folder;
  if (ctx.scratch.empty()) {
    ctx.scratch = co_await run_blocking([] {
      std::error_code ec;
      const char* base = std::getenv("TMPDIR");
      std::string name = (fs::path(base && *base ? base : "/tmp") / "tovrin-sprouts-XXXXXX").string();
      return ::mkdtemp(name.data()) ? fs::path(name) : fs::temp_directory_path(ec);
    });
    state.scratch_folder = ctx.scratch;
  }
  co_return ctx;
}

void task_event_record(TurnState& state, SproutEvent message) {
  if (Event* event = std::get_if<Event>(&message)) {
    turn_emit(state, std::move(*event));
    return;
  }
  SproutRecord& record = std::get<SproutRecord>(message);
  if (record.kind == "secret_read") {
    if (const std::string* file = json::string_at(record.fields, "file")) runner::turn_record_secret_read(state, *file);
    return;
  }
  turn_record(state, record.kind, std::move(record.fields));
}

Task<std::vector<SproutJobResult>> sprout_jobs_wait(TurnState& state, std::vector<SproutJob> jobs,
                                              std::shared_ptr<ModelClient> client, StopSignal stop, std::uint32_t step) {
  std::vector<SproutJobResult> ends;
  if (jobs.empty()) co_return ends;
  const std::optional<std::string> stop_reason = co_await run_subagent_start_hooks(state, jobs);
  if (stop_reason) {
    for (const SproutJob& j : jobs) ends.push_back(hook_stopped_result(j));
    co_return ends;
  }
  auto ctx = std::make_shared<const SproutContext>(co_await sprout_context_new(state, step));
  StopSignal helpers_stop;
  ends.resize(jobs.size());
  JobsLeft left{jobs.size()};
  Watch<bool> done(false);
  // The helpers and the waiter share one strand, so each message is written and
  // shown at once, in the order sent.
  SproutSend send = [&state](SproutEvent message) { task_event_record(state, std::move(message)); };
  std::vector<Task<void>> tasks;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    tasks.push_back(one_helper(client, ctx, &jobs[i], helpers_stop, send, &ends[i], &left, done));
  tasks.push_back(turn_stop_to_helpers(stop, helpers_stop, done));
  tasks.push_back(helpers_stop_to_turn(helpers_stop, stop, done, state.sprout_runner_slot));
  sprout_runner_slot_set(*state.sprout_runner_slot, helpers_stop, jobs.size());
  co_await join_all(std::move(tasks));
  sprout_runner_slot_clear(*state.sprout_runner_slot);
  state.helper_call.reset();
  for (const SproutJobResult& end : ends) {
    const std::uint32_t number = end.number;
    std::string outcome(sprout_outcome_word(end.outcome));
    co_await run_subagent_stop_hooks(state, number, std::move(outcome), end.report);
  }
  co_return ends;
}

Task<std::vector<SproutJobResult>> sprout_jobs_start(TurnState& state, std::vector<SproutJob> jobs,
                                             std::shared_ptr<ModelClient> client, StopSignal stop, std::uint32_t step) {
  // In plan mode no helper changes files or runs commands, whatever its kind says.
  const bool gate = state.options.mode != TaskMode::plan;
  for (SproutJob& job : jobs) {
    if (!job.kind) continue;
    const KindRights rights = agent_kind_tool_flags(*job.kind);
    job.changes_files = rights.changes_files && gate;
    job.runs_commands = rights.runs_commands && gate;
    job.step_limit = job.kind->max_turns;
    job.asks_first = job.kind->permission_mode == PermissionMode::asks_first;
    co_await kind_model_settle(state, job);
  }
  std::vector<SproutJob> looking, writing;
  for (SproutJob& job : jobs) (job.changes_files || job.runs_commands ? writing : looking).push_back(std::move(job));
  std::vector<SproutJobResult> ends = co_await sprout_jobs_wait(state, std::move(looking), client, stop, step);
  // A SubagentStart hook that stopped the task keeps every job of the call from
  // starting, the writing jobs after it too: they run no hooks of their own.
  bool hook_stopped = std::any_of(ends.begin(), ends.end(), sprout_job_hook_stopped);
  // What this batch's helpers spent, the looking ones included: it joins the
  // task's total only when the batch is back, and a writing job's share is
  // half of what is truly left when it starts.
  std::uint64_t spent_here = 0;
  for (const SproutJobResult& end : ends) spent_here = saturating_add(spent_here, end.spent);
  for (SproutJob& job : writing) {
    if (hook_stopped) {
      ends.push_back(hook_stopped_result(job));
      continue;
    }
    if (stop.stopped()) {
      ends.push_back(sprout_end_not_started(job));
      continue;
    }
    const std::uint64_t spent = saturating_add(state.spent_micro_credits, spent_here);
    const std::uint64_t share =
        state.options.budget_micro_credits > spent ? (state.options.budget_micro_credits - spent) / 2 : 0;
    SproutJobResult end =
        co_await writing_job_run(state, job, job.model_client ? job.model_client : client, stop, step, share);
    spent_here = saturating_add(spent_here, end.spent);
    hook_stopped = sprout_job_hook_stopped(end);
    const bool batch_ends = end.stop_mark.has_value();
    ends.push_back(std::move(end));
    if (batch_ends) break;
  }
  std::stable_sort(ends.begin(), ends.end(), [](const SproutJobResult& a, const SproutJobResult& b) { return a.number < b.number; });
  co_return ends;
}

}  // namespace tovrin::agent::sprout

namespace tovrin::agent {

namespace {

// A coroutine of its own, so its frame holds the link while the person answers.
Task<CardAnswer> ask_through_link(AskCallback person, CardQuestion question) {
  HostAnswer given = co_await (*person)(HostQuestion{std::move(question)});
  CardAnswer answer;
  answer.kind = static_cast<CardAnswer::Kind>(static_cast<std::uint8_t>(given.kind));
  answer.words = std::move(given.words);
  answer.raise = given.raise;
  co_return answer;
}

}  // namespace

PersonAsker person_asker_of(AskCallback person) {
  if (!person || !*person) return {};
  return [person = std::move(person)](CardQuestion question) { return ask_through_link(person, std::move(question)); };
}

Task<std::vector<HelperJobResult>> sprout_named_jobs_start(TurnState& state, const std::vector<AgentKind>& agents,
                                                     std::string job, std::uint64_t share,
                                                     std::shared_ptr<ModelClient> client, StopSignal stop) {
  std::vector<sprout::SproutJob> jobs;
  sprout::named_sprout_jobs(agents, job, share, state.sprout_counter, jobs);
  // The results come back by helper number, and a batch that a call ended
  // leaves its later writing jobs out: each result is named by its own job.
  std::map<std::uint32_t, std::string> kind_of;
  for (const sprout::SproutJob& j : jobs) kind_of[j.number] = j.kind ? j.kind->name : std::string("helper");
  std::vector<sprout::SproutJobResult> ends =
      co_await sprout::sprout_jobs_start(state, std::move(jobs), std::move(client), stop, state.steps);
  std::vector<HelperJobResult> results;
  for (const sprout::SproutJobResult& end : ends) {
    results.push_back(HelperJobResult{kind_of[end.number], end.spent, end.prices, end.stop_mark,
                                      sprout::sprout_job_result_text(end),
                                      sprout::sprout_job_has_text(end)
                                          ? std::optional<HelperReportLinks>(sprout::sprout_report_links(end))
                                          : std::nullopt});
  }
  co_return results;
}

}  // namespace tovrin::agent
