// The card for a run outside the sandbox and the run after the person's "o".
#include "cli/agent/runner/outside_road.hpp"

#include <fmt/format.h>

#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/hooks/background.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/hooks/tool_events.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/wait.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/runner/lookalike.hpp"
#include "cli/agent/runner/manifest_lookalikes.hpp"
#include "cli/agent/runner/outside_once.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

// The "answer" record, with the card it answered as the person saw it (the run
// files and look-alikes it showed), and what the task keeps of the answer: a no
// settles the skills in use as refused; a yes to a card that reaches a secret
// file keeps that file as read.
void record_answer(CallRun& run, const CardAnswer& answer, const CallCard& card) {
  // A call stopped while its card waited was answered by the stop, not by the person.
  if (!run.stop.stopped()) {
    Json fields{{"tool", run.call.name}, {"answer", card_answer_text(answer)}};
    fields["card"] = card_record_json(card);
    turn_record(run.state, "answer", std::move(fields));
  }
  if (answer.kind == CardAnswer::Kind::No) {
    mark_unanswered_refused(run.tools.skills);
    note_refused_command(run.state, run.call.name, run.args);
  } else if (answer.kind == CardAnswer::Kind::Outside) secret_read_after_yes(run.state, card);
}

}  // namespace

std::optional<std::string> outside_reaches(const TurnState& state, const std::string& command) {
  std::vector<std::filesystem::path> folders{state.folder};
  folders.insert(folders.end(), state.added_folders.begin(), state.added_folders.end());
  std::optional<SecretPlace> place = secret_place_reason(command, folders, home_folder_resolved());
  if (!place) return std::nullopt;
  return fmt::format("it names {}: {}", place->path, place->reason);
}

CallCard outside_card(const TurnState& state, const PackagePlan& plan, const std::string& why,
                      std::vector<RunFileChange> changed, std::optional<std::string> reaches) {
  card::Outside c;
  c.command = plan.command;
  c.steps = plan.outside;
  c.steps.insert(c.steps.end(), plan.sandbox_after.begin(), plan.sandbox_after.end());
  c.runs = plan.sandbox_after;
  c.downloads_only = plan.kind.has_value();
  if (plan.kind) c.package = std::string(package_kind_name(*plan.kind));
  c.why = why;
  c.reaches = std::move(reaches);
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
  std::function<Task<CardAnswer>()> wait = [&run, &card] { return run.tools.card_asker(card); };
  std::string subject = call_subject_text(card);
  co_return co_await hooks::hook_notification<CardAnswer>(run.state, std::move(subject), std::move(wait));
}

// The question told and recorded, and the PermissionRequest hooks: the call's
// result when a hook stopped the task or said no (a hook's yes is only told).
Task<std::optional<ToolCallResult>> outside_question(CallRun& run, const std::string& command, const std::string& why,
                                                     bool follow_up) {
  const std::string what = fmt::format("run {} once outside the sandbox", command);
  turn_emit(run.state, events::Question{"run", what, why});
  question_record(run.state, run.call.name, what);
  Json fields{{"tool_name", "run"}, {"tool_input", Json{{"command", command}, {"outside", true}}}};
  const std::string_view event = "PermissionRequest";
  std::optional<std::string> subject = std::string("run");
  hooks::HookOutcome outcome = co_await hooks::run_event_hooks(run.state, event, std::move(subject), std::move(fields));
  if (outcome.stopped) co_return hooks::hook_stop_texts(run.state, run.call.id, run.call.name, *outcome.stopped);
  if (outcome.blocked) {
    // The hook's no stands in the person's place, as on every card; a follow-up's call goes on to
    // its own end, which the person sees then.
    co_return hook_said_no(run, *outcome.blocked, !follow_up);
  }
  if (outcome.decision == hooks::OutcomeDecision::allow)
    turn_emit(run.state, turn_note_info(std::string(hooks::kHookYesNotOutside)));
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<ToolCallResult>> ask_outside(CallRun& run, const CallCard& request, bool follow_up) {
  const auto& asked = std::get<card::Outside>(request);
  const std::string what = fmt::format("run {} once outside the sandbox", asked.command);
  if (std::optional<ToolCallResult> ended = co_await outside_question(run, asked.command, asked.why, follow_up))
    co_return ended;
  if (!run.tools.card_asker) {
    // No card can be shown here, so the "o" can't be given: the call waits for it when the task may wait.
    if (!run.state.helper_call)
      if (std::optional<ToolCallResult> waits = turn_wait_answer_record(run.state, run.call, asked.why, run.step, what)) {
        turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, false, waits->label});
        co_return waits;
      }
    co_return ToolCallResult{"not run: running it outside the sandbox needs the person's o, and no one is here to give it",
                             "not run: needs your o", TaskOutcome::needs_yes};
  }
  // A hook's note from the call's PreToolUse goes on its first card only.
  const CallCard card = follow_up ? request : card_with_hook_note(run.state.card_hook_note, request);
  const CardAnswer answer = co_await outside_card_answer(run, card);
  record_answer(run, answer, card);
  std::optional<OutsideRefusal> refused = outside_answer_verdict(answer, asked.never.has_value());
  if (!refused) co_return std::nullopt;
  if (refused->refusal_words) note_no_reason(run.state, *refused->refusal_words);
  // A follow-up's call goes on to its own end, which the person sees then.
  if (refused->ended_event && !follow_up)
    co_return call_not_run(run, std::move(refused->line), std::move(refused->text), refused->outcome);
  co_return ToolCallResult{std::move(refused->text), std::move(refused->line), refused->outcome};
}

Task<std::optional<TaskOutcome>> outside_follow_ups(CallRun& run, OutsideRun& steps,
                                                    const std::vector<SandboxFollowUp>& follow_ups) {
  TurnState& state = run.state;
  // A local, so the awaited lambdas capture only references.
  const std::function<bool()> stopped = [stop = run.stop] { return stop.stopped(); };
  for (const SandboxFollowUp& follow : follow_ups) {
    // The run before may have changed the files that decide what runs.
    std::optional<std::string> reaches;
    std::vector<RunFileChange> changed = co_await run_blocking([&state, &follow, &reaches, &stopped] {
      reaches = outside_reaches(state, follow.plan.command);
      return runs_later_check(state.run_files, stopped);
    });
    const CallCard again = outside_card(run.state, follow.plan, follow.text, changed, std::move(reaches));
    std::optional<ToolCallResult> refused = co_await ask_outside(run, again, true);
    if (!refused) {
      // The call went well only when every run so far worked.
      if (!(co_await run_outside_once(steps, follow.plan)).ok) steps.all_worked = false;
      continue;
    }
    steps.report += fmt::format("\n{}. The person didn't run it outside the sandbox: {}\n", follow.plan.command,
                                refused->text);
    // The person stopped the task (or a hook did): nothing more is asked.
    if (refused->outcome) co_return refused->outcome;
    if (state.hook_stop_pending) co_return std::nullopt;
  }
  co_return std::nullopt;
}

Task<OutsideAsked> ask_and_run_outside(CallRun& run, std::string command, std::string why) {
  OutsideAsked out;
  const bool sandbox = run.tools.commands.settings.runs_in_sandbox;
  PackagePlan plan = co_await package_install_check_async(command, run.tools.files.project, sandbox, run.stop);
  // What the task did to the files that decide what runs, against its start:
  // the card shows them, and one holding something on the never list lets
  // nothing run outside.
  TurnState& state = run.state;
  std::optional<std::string> reaches;
  const std::function<bool()> stopped = [stop = run.stop] { return stop.stopped(); };
  std::vector<RunFileChange> changed = co_await run_blocking([&state, &plan, &reaches, &stopped] {
    reaches = outside_reaches(state, plan.command);
    return runs_later_check(state.run_files, stopped);
  });
  const CallCard request = outside_card(run.state, plan, why, changed, std::move(reaches));
  if (std::optional<ToolCallResult> ended = co_await ask_outside(run, request, false)) {
    out.ended = std::move(ended);
    co_return out;
  }
  co_await checkpoint_before_change(run.state);
  co_await record_tool_call(run, run.args);
  OutsideRun steps{run.state, run.tools.commands};
  steps.limit = outside_time_limit(run.args);
  steps.step = run.step;
  steps.stop = run.stop;
  steps.commands_run = &run.tools.commands_run;
  const OutsideRunResult result = co_await run_outside_once(steps, plan);
  out.stop = co_await outside_follow_ups(run, steps, result.follow_ups);
  // What ran is kept as the step's output, for read run:N.
  run.tools.files.kept_outputs[run.step] = steps.transcript;
  // A command run outside may have changed files: the call's end counts it once.
  run.changes_files = true;
  const bool worked = result.ok && steps.all_worked;
  const std::string line =
      fmt::format("ran {} outside the sandbox, with your o: {}", command, worked ? "it worked" : "it didn't work");
  out.reply = tools::ToolReply{std::move(steps.report), line, {}, worked};
  co_return out;
}

}  // namespace tovrin::agent::runner
