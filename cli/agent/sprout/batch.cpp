// A step's sprout calls answered together: each call checked and its hooks run,
// each job started, pointed at an earlier report or refused (at most three new
// helpers a step), the jobs waited for, then every call's answer.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/hooks/tool_events.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/turn/person_message.hpp"

namespace tovrin::agent::sprout {
namespace {

// How one job of a call was taken.
struct SproutJobStart {
  enum class Kind { started, reused, same_in_step, too_many } kind = Kind::started;
  std::uint32_t number = 0;
  std::string text;  // reused: what the model reads instead
};

struct CallEntry {
  const ToolCall* call = nullptr;
  json::Json arguments;
  std::vector<SproutJobStart> jobs;
  std::string hook_words;  // the PreToolUse hooks' words, to follow the call's result
};

struct SproutBatch {
  std::map<std::string, ToolCallResult> answers;
  std::vector<SproutJob> jobs;
  std::vector<CallEntry> entries;
  std::uint64_t share = 0;
};

void answer_refused(TurnState& state, SproutBatch& b, const ToolCall& call, std::string text, std::string summary) {
  turn_emit(state, events::ToolResult{call.id, call.name, false, summary});
  b.answers[call.id] = ToolCallResult{std::move(text), std::move(summary), std::nullopt};
}

bool result_still_read(const TurnState& state, const std::string& call_id) {
  return std::any_of(state.pieces.begin(), state.pieces.end(),
                     [&](const ResultRecord& r) { return r.call_id == call_id && !r.cleared; });
}

std::string kind_names(const std::vector<AgentKind>& kinds) {
  std::string out;
  for (const AgentKind& k : kinds) out += (out.empty() ? "" : ", ") + k.name;
  return out;
}

// Steps 1 to 4 of a call: its jobs, its kind and its PreToolUse hooks, whose
// words for the model go to `hook_words`. None: the call was answered.
Task<std::optional<std::pair<std::vector<std::string>, std::optional<AgentKind>>>> call_checked(
    TurnState& state, SproutBatch& b, const ToolCall& call, const json::Json& arguments, std::string& hook_words) {
  using Checked = std::optional<std::pair<std::vector<std::string>, std::optional<AgentKind>>>;
  std::expected<std::vector<std::string>, std::string> jobs = sprout_jobs_parse(arguments);
  if (!jobs) {
    answer_refused(state, b, call, jobs.error(), "no job given");
    co_return Checked{};
  }
  std::optional<AgentKind> kind;
  const std::string* asked = arguments.is_object() ? json::string_at(arguments, "kind") : nullptr;
  if (asked && !trim_white_space(*asked).empty()) {
    const std::string name(trim_white_space(*asked));
    const AgentKind* found = agent_kind_find(state.agents, name);
    if (!found) {
      answer_refused(state, b, call,
                     state.agents.empty() ? fmt::format("there's no helper kind {}: give a job without a kind", name)
                                          : fmt::format("there's no helper kind {}; the kinds are {}", name,
                                                        kind_names(state.agents)),
                     "no such kind");
      co_return Checked{};
    }
    kind = *found;
  }
  const hooks::HookCallView view = hooks::mcp_call_names(call.name, arguments);
  json::Json fields{{"tool_name", view.name}, {"tool_input", view.input}, {"tool_use_id", call.id}};
  hooks::HookOutcome hooked = co_await hooks::run_event_hooks(state, "PreToolUse", view.name, std::move(fields));
  if (hooked.stopped) {
    b.answers[call.id] = hooks::hook_stop_texts(state, call.id, call.name, *hooked.stopped);
    co_return Checked{};
  }
  if (hooked.blocked) {
    b.answers[call.id] = hooks::hook_refusal_texts(state, call.id, call.name, *hooked.blocked);
    co_return Checked{};
  }
  if (std::string_view words = trim_white_space_end(hooked.context); !words.empty())
    hook_words = "\n" + hooks_words(words);
  if (hooked.decision == hooks::OutcomeDecision::ask) {
    b.answers[call.id] = hooks::hook_refusal_texts(state, call.id, call.name,
                                                   "it asks the person first, and this call has no card to ask on");
    b.answers[call.id].text += hook_words;
    co_return Checked{};
  }
  if (hooked.changed_input)
    turn_emit(state, turn_note_info(fmt::format(
                         "a hook of yours changed a call to {}, which tovrin code doesn't take from a hook", call.name)));
  co_return Checked{std::pair{std::move(*jobs), std::move(kind)}};
}

SproutJobStart job_taken(TurnState& state, SproutBatch& b, const ToolCall& call, std::string job, const std::optional<AgentKind>& kind) {
  if (auto done = state.done_sprout_jobs.find(job); done != state.done_sprout_jobs.end() &&
                                                      done->second.change_count == state.change_count &&
                                                      result_still_read(state, done->second.call_id))
    return SproutJobStart{SproutJobStart::Kind::reused, 0,
                    fmt::format("Sprout {} did this same job at step {}, and nothing has changed since: its report is "
                                "above. Use it.",
                                done->second.number, done->second.step)};
  for (const SproutJob& started : b.jobs)
    if (started.job == job) return SproutJobStart{SproutJobStart::Kind::same_in_step, started.number, {}};
  if (b.jobs.size() >= kSproutsAtOnce) return SproutJobStart{SproutJobStart::Kind::too_many, 0, {}};
  const std::uint32_t number = ++state.sprout_counter;
  b.jobs.push_back(sprout_job_new(number, call.id, std::move(job), b.share, kind));
  return SproutJobStart{SproutJobStart::Kind::started, number, {}};
}

const SproutJobResult* end_of(const std::vector<SproutJobResult>& ends, std::uint32_t number) {
  for (const SproutJobResult& e : ends)
    if (e.number == number) return &e;
  return nullptr;
}

// The answer phase of one accepted call.
Task<void> call_answered(TurnState& state, SproutBatch& b, const CallEntry& entry, const std::vector<SproutJobResult>& ends,
                         std::uint32_t step, std::optional<TaskOutcome>& pending) {
  const ToolCall& call = *entry.call;
  const bool only_reused = std::all_of(entry.jobs.begin(), entry.jobs.end(),
                                       [](const SproutJobStart& j) { return j.kind == SproutJobStart::Kind::reused; });
  if (!only_reused) {
    state.sprout_repeats = 0;
  } else {
    if (state.sprout_repeats_turn != state.marks.size()) {
      state.sprout_repeats_turn = state.marks.size();
      state.sprout_repeats = 0;
    }
    ++state.sprout_repeats;
    if (state.sprout_repeats >= 3) {
      RepeatedCallAnswer stuck = stuck_check_call(state, "sprout", state.sprout_repeats, false);
      b.answers[call.id] = ToolCallResult{std::move(stuck.text) + entry.hook_words, std::move(stuck.label), stuck.outcome};
      co_return;
    }
  }
  std::vector<std::string> texts, lines;
  std::vector<HelperReportLinks> reports;
  bool ok = true;
  for (const SproutJobStart& j : entry.jobs) {
    switch (j.kind) {
      case SproutJobStart::Kind::started:
        if (const SproutJobResult* end = end_of(ends, j.number)) {
          ok = ok && sprout_job_has_text(*end);
          texts.push_back(sprout_job_result_text(*end));
          lines.push_back(sprout_job_status_line(*end));
          if (sprout_job_has_text(*end)) reports.push_back(sprout_report_links(*end));
        }
        break;
      case SproutJobStart::Kind::reused:
        texts.push_back(j.text);
        lines.emplace_back("the same job as before");
        break;
      case SproutJobStart::Kind::same_in_step:
        texts.push_back(fmt::format("Sprout {} is doing this same job for an earlier call in this step: its report is in "
                                    "that call's result.",
                                    j.number));
        lines.push_back(fmt::format("the same job as helper {}", j.number));
        break;
      case SproutJobStart::Kind::too_many:
        texts.push_back(fmt::format("Not started: at most {} sprouts grow at once. Ask again once these have reported, "
                                    "if it's still needed.",
                                    kSproutsAtOnce));
        lines.emplace_back("not started: too many at once");
        ok = false;
        break;
    }
  }
  if (!reports.empty()) state.helper_reports[call.id] = std::move(reports);
  std::string content, summary;
  for (const std::string& t : texts) content += (content.empty() ? "" : "\n\n") + t;
  for (const std::string& l : lines) summary += (summary.empty() ? "" : "; ") + l;
  turn_record(state, "tool_result",
              json::Json{{"step", step}, {"id", call.id}, {"ok", ok}, {"summary", summary}, {"content", content}});
  turn_emit(state, events::ToolResult{call.id, call.name, ok, summary});
  co_await hooks::hook_post_tool_use(state, call.id, call.name, entry.arguments, ok, summary, content);
  content += entry.hook_words;
  b.answers[call.id] = ToolCallResult{std::move(content), std::move(summary), std::exchange(pending, std::nullopt)};
}

Task<std::map<std::string, ToolCallResult>> sprout_tool_call_start(TurnState& state, std::vector<const ToolCall*> calls,
                                                                   std::shared_ptr<ModelClient> client, StopSignal stop,
                                                                   std::uint32_t step) {
  SproutBatch b;
  b.share = turn_credits_left(state) / 4;
  for (const ToolCall* call : calls) {
    Result<json::Json> parsed = json::parse_strict(call->arguments);
    json::Json arguments = parsed ? std::move(*parsed) : json::Json();
    turn_emit(state, events::ToolCall{call->id, call->name, arguments});
    std::string hook_words;
    auto checked = co_await call_checked(state, b, *call, arguments, hook_words);
    if (!checked) continue;
    if (state.record_file)
      (void)co_await run_blocking([&] {
        return task_record_append_flush(*state.record_file, "tool_call",
                                        json::Json{{"step", step}, {"id", call->id}, {"tool", call->name}, {"arguments", arguments}});
      });
    CallEntry entry{call, arguments, {}, std::move(hook_words)};
    for (std::string& job : checked->first) entry.jobs.push_back(job_taken(state, b, *call, std::move(job), checked->second));
    b.entries.push_back(std::move(entry));
  }
  std::vector<SproutJob> jobs = b.jobs;
  std::vector<SproutJobResult> ends = co_await sprout_jobs_start(state, std::move(jobs), client, stop, step);
  std::optional<TaskOutcome> pending;
  for (const SproutJobResult& end : ends) {
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, end.spent);
    if (end.prices) state.step_prices = *end.prices;
    if (!pending && end.stop_mark) pending = end.stop_mark;
  }
  for (const SproutJob& job : b.jobs)
    if (const SproutJobResult* end = end_of(ends, job.number); end && sprout_job_has_text(*end))
      state.done_sprout_jobs[job.job] = DoneSproutJob{state.change_count, job.number, step, job.label};
  for (const CallEntry& entry : b.entries) co_await call_answered(state, b, entry, ends, step, pending);
  co_return std::move(b.answers);
}

}  // namespace
}  // namespace tovrin::agent::sprout

namespace tovrin::agent {

Task<ToolCallResult> sprout_tool_call_future(TurnState& state, const ToolCall& call, const std::vector<ToolCall>& calls,
                                             std::shared_ptr<ModelClient> client, StopSignal stop,
                                             SproutAnswers& answers, std::uint32_t step) {
  if (!answers) {
    // A call id given twice is answered once: its jobs start (and are paid for) once,
    // and the later call with that id is told it was answered already.
    std::vector<const ToolCall*> batch;
    for (const ToolCall& c : calls)
      if (sprout_tool_allowed(state, c) &&
          std::none_of(batch.begin(), batch.end(), [&](const ToolCall* b) { return b->id == c.id; }))
        batch.push_back(&c);
    answers = co_await sprout::sprout_tool_call_start(state, std::move(batch), std::move(client), stop, step);
  }
  auto it = answers->find(call.id);
  if (it == answers->end())
    co_return ToolCallResult{"not run: this sprout call was answered already", "not run", std::nullopt};
  ToolCallResult answer = std::move(it->second);
  answers->erase(it);
  // A hook that stopped the task (before a call, or around its helpers) ends the turn after this call.
  if (!answer.outcome && state.hook_stop_pending) answer.outcome = hooks::stop_task_for_hook(state);
  co_return answer;
}

}  // namespace tovrin::agent
