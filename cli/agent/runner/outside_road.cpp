// The card for a run outside the sandbox and the run after the person's "o".
#include "cli/agent/runner/outside_road.hpp"

#include <fmt/format.h>

#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/hooks/background.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/runner/lookalike.hpp"
#include "cli/agent/runner/manifest_lookalikes.hpp"
#include "cli/agent/runner/outside_once.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

constexpr std::size_t kFollowUpsAsked = 3;

// The "answer" record, with the card it answered as the person saw it (the run
// files and look-alikes it showed), and what the task keeps of the answer: a no
// settles the skills in use as refused; a yes to a card that reaches a secret
// file keeps that file as read.
void record_answer(CallRun& run, const CardAnswer& answer, const CallCard& card) {
  Json fields{{"tool", run.call.name}, {"answer", card_answer_text(answer)}};
  fields["card"] = card_record_json(card);
  turn_record(run.state, "answer", std::move(fields));
  if (answer.kind == CardAnswer::Kind::No) {
    mark_unanswered_refused(run.tools.skills);
    note_refused_command(run.state, run.call.name, run.args);
  } else if (answer.kind == CardAnswer::Kind::Outside) secret_read_after_yes(run.state, card);
}

}  // namespace

CallCard outside_card(const TurnState& state, const PackagePlan& plan, const std::string& why,
                      std::vector<RunFileChange> changed) {
  card::Outside c;
  c.command = plan.command;
  c.steps = plan.outside;
  c.steps.insert(c.steps.end(), plan.sandbox_after.begin(), plan.sandbox_after.end());
  c.runs = plan.sandbox_after;
  c.downloads_only = plan.kind.has_value();
  if (plan.kind) c.package = std::string(package_kind_name(*plan.kind));
  c.why = why;
  if (state.secret_read) c.secret = "this task has read " + *state.secret_read;
  c.never = runs_later_first_note(changed);
  // A package the changed run files already mark is told with its file, not again here.
  c.lookalikes = undeclared_command_packages(plan.command, run_files_dependencies(changed));
  c.changed = std::move(changed);
  return CallCard{std::move(c)};
}

namespace {

// The person's answer on an outside card, with the Notification hooks around the wait.
Task<CardAnswer> outside_card_answer(CallRun& run, const CallCard& card) {
  std::optional<hooks::PermissionPromptHooks> prompt =
      co_await hooks::hook_notification_start(run.state, call_subject_text(card));
  CallCard shown = card;
  CardAnswer answer = co_await run.tools.card_asker(std::move(shown));
  if (prompt) co_await hooks::hook_notification_answered(run.state, std::move(*prompt));
  co_return answer;
}

}  // namespace

Task<OutsideAsked> ask_and_run_outside(CallRun& run, std::string command, std::string why) {
  OutsideAsked out;
  const bool sandbox = run.tools.commands.settings.runs_in_sandbox;
  PackagePlan plan = co_await package_install_check_async(command, run.tools.files.project, sandbox, run.stop);
  // What the task did to the files that decide what runs, against its start:
  // the card shows them, and one holding something on the never list lets
  // nothing run outside.
  TurnState& state = run.state;
  std::vector<RunFileChange> changed =
      co_await run_blocking([&state] { return runs_later_find(state.run_files, run_files_now(state.run_files)); });
  const bool never = runs_later_first_note(changed).has_value();
  CallCard card = card_with_hook_note(run.state.card_hook_note, outside_card(run.state, plan, why, changed));
  const CardAnswer answer = co_await outside_card_answer(run, card);
  record_answer(run, answer, card);
  if (std::optional<OutsideRefusal> refused = outside_answer_verdict(answer, never)) {
    if (refused->refusal_words) note_no_reason(run.state, *refused->refusal_words);
    if (refused->ended_event) turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, false, refused->line});
    out.ended = ToolCallResult{refused->text, refused->line, refused->outcome};
    co_return out;
  }
  co_await checkpoint_before_change(run.state);
  co_await record_tool_call(run, run.args);
  OutsideRun steps{run.state, run.tools.commands};
  steps.limit = outside_time_limit(run.args);
  steps.step = run.step;
  steps.stop = run.stop;
  const OutsideRunResult result = co_await run_outside_once(steps, plan);
  std::size_t asked = 0;
  for (const SandboxFollowUp& follow : result.follow_ups) {
    if (asked++ == kFollowUpsAsked) break;
    // The run before may have changed them.
    changed = co_await run_blocking([&state] { return runs_later_find(state.run_files, run_files_now(state.run_files)); });
    const bool never_now = runs_later_first_note(changed).has_value();
    CallCard again = outside_card(run.state, follow.plan, follow.text, changed);
    const CardAnswer said = co_await outside_card_answer(run, again);
    record_answer(run, said, again);
    if (std::optional<OutsideRefusal> refused = outside_answer_verdict(said, never_now)) {
      if (refused->refusal_words) note_no_reason(run.state, *refused->refusal_words);
      steps.report += fmt::format("\n{}. The person didn't run it outside the sandbox: {}\n", follow.plan.command,
                                  card_answer_text(said));
      continue;
    }
    (void)co_await run_outside_once(steps, follow.plan);
  }
  ++run.tools.change_generation;
  run.tools.commands_run.push_back(command);
  const std::string line =
      fmt::format("ran {} outside the sandbox, with your o: {}", command, result.ok ? "it worked" : "it didn't work");
  out.reply = tools::ToolReply{std::move(steps.report), line, {}, result.ok};
  co_return out;
}

}  // namespace tovrin::agent::runner
