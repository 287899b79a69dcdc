// Setting, clearing and checking the person's goal.
#include "cli/agent/longtask/goal.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/runner/permission_commands.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

constexpr auto kGoalTimeLimit = std::chrono::seconds(300);
constexpr std::uint32_t kSameToBlock = 3;

std::string goal_note_text(std::string_view command) {
  return fmt::format("(The person set a goal: keep working until `{}` passes, exit 0. It runs in the sandbox when you "
                     "stop after changing files, and it decides when the work is done.)",
                     command);
}

// Writes one "goal" line; without a record file the line is dropped.
void goal_record(TurnState& state, json::Json fields) { turn_record(state, "goal", std::move(fields)); }

void push_goal_message(TurnState& state, std::string text) {
  turn_push_message(state, json::Json{{"role", "user"}, {"content", std::move(text)}, {"tovrin_part", "goal"}});
}

// Counts a failure, records it and tells the host; true when the goal is now blocked.
bool goal_after_check(TurnState& state, const std::string& command, GoalFailure failure, bool ran) {
  GoalState& goal = state.goal;
  goal.same = goal.last_failure && goal.last_failure->text == failure.text ? goal.same + 1 : 1;
  const bool blocked = goal.same >= kSameToBlock;
  const std::string word = blocked ? "blocked" : "failed";
  json::Json fields{{"command", command}, {"state", word}};
  // A check that ended without an exit code (timed out, killed) has no "code" key:
  // a goal line's code is left out when there is none (a "ran" line's is null).
  if (failure.code) fields["code"] = *failure.code;
  fields["ran"] = ran;
  fields["same"] = goal.same;
  fields["step"] = state.steps;
  fields["line"] = failure.line;
  goal_record(state, std::move(fields));
  // The code goes with the event only when the command ran this time.
  turn_emit(state, turn_event_check_result(command, word, ran ? failure.code : std::nullopt, ran, goal.same));
  if (blocked)
    turn_emit(state, turn_note_error(fmt::format(
                         "blocked: `{}` failed the same way {} times in a row ({}), and tovrin code's work didn't "
                         "change that: {}. The goal stays set: your next message carries on with it, and /goal clear "
                         "drops it",
                         command, goal.same, failure.words, failure.line)));
  goal.last_failure = std::move(failure);
  goal.last_failed = true;
  return blocked;
}

// The masked output with each line's trailing white space cut (any white
// space, Unicode spaces among it), so that two runs that differ only in spaces
// at their lines' ends compare equal.
std::string compared_output(std::string_view output) {
  const std::string masked = output_timings_masked(output);
  std::string out;
  out.reserve(masked.size());
  std::size_t start = 0;
  while (start <= masked.size()) {
    std::size_t end = masked.find('\n', start);
    if (end == std::string::npos) end = masked.size();
    out.append(trim_white_space_end(std::string_view(masked.data() + start, end - start)));
    if (end < masked.size()) out.push_back('\n');
    start = end + 1;
  }
  return out;
}

GoalFailure failure_of(const ToolOutcome& outcome) {
  GoalFailure f;
  f.words = run_result_words(outcome);
  f.text = f.words + "\n" + compared_output(outcome.output);
  f.line = output_telling_line(outcome.output);
  if (outcome.exit_code && !outcome.timed_out && !outcome.stopped) f.code = *outcome.exit_code;
  return f;
}

// The "passed" line and event, and the goal emptied.
void goal_record_passed(TurnState& state, const std::string& command, double seconds) {
  goal_record(state, json::Json{{"command", command},
                                {"state", "passed"},
                                {"code", 0},
                                {"step", state.steps},
                                {"checks", state.goal.checks},
                                {"seconds", std::isfinite(seconds) ? json::Json(seconds) : json::Json()}});
  turn_emit(state, turn_event_check_result(command, "passed", 0, true, 0));
  goal_note_withdraw(state);
  state.goal = GoalState{};
}

GoalVerdict goal_passed(TurnState& state, const std::string& command) {
  turn_emit(state, turn_note_info(fmt::format("the goal is met: `{}` passes, exit 0; no goal is set now", command)));
  return GoalVerdict::go_on;
}

bool goal_run_passed(const ToolOutcome& outcome) {
  return outcome.started && outcome.exit_code == 0 && !outcome.timed_out;
}

// What the person's rules say of the command, as a run call would hear it.
std::optional<std::string> goal_refused_by_rules(const permissions::PermissionSet& rules, const std::string& command) {
  const std::optional<permissions::PermissionVerdict> verdict =
      permissions::permissions_decide(rules, {permissions::RuleKind::command, command, {}, {}, {}, {}});
  if (!verdict) return std::nullopt;
  if (verdict->decision == permissions::PermissionDecision::deny)
    return fmt::format("{} can't be a goal: a permission of yours refuses it (/permissions)", command);
  if (verdict->decision == permissions::PermissionDecision::ask)
    return fmt::format("{} can't be a goal: a permission of yours asks before it runs, and a goal runs it again and "
                       "again (/permissions)",
                       command);
  return std::nullopt;
}

// goal_set once the never list has read `command` (not empty, trimmed).
std::optional<std::string> goal_set_read(TurnState& state, const std::string& command, const CommandVerdict& verdict,
                                         const permissions::PermissionSet& rules);

}  // namespace

Task<std::optional<std::string>> goal_set_checked(TurnState& state, std::string text) {
  const std::string command(trim_white_space(text));
  if (command.empty()) co_return goal_set(state, command, {});
  // The never list resolves the home folder and expands rm's globs: on the blocking pool.
  auto never = [&command] { return command_never_run_reason(command); };
  const CommandVerdict verdict = co_await run_blocking(never);
  if (const runner::TaskTools* tools = runner::task_tools_of(state.tool_runner); tools && tools->ready)
    co_return goal_set_read(state, command, verdict, task_site_permissions(state));
  // The task's lists as a run call would have them, the saved file read on the blocking pool.
  const permissions::PermissionSet rules = co_await run_blocking([&state] { return task_site_permissions_now(state); });
  co_return goal_set_read(state, command, verdict, rules);
}

void goal_note_withdraw(TurnState& state) {
  std::optional<std::string> note = std::exchange(state.goal.note, std::nullopt);
  // A note already sent is no longer in the pending note, which then stays as it is.
  if (!note || note->empty() || !state.note || state.note->find(*note) == std::string::npos) return;
  std::string rest = *state.note;
  for (std::size_t at = rest.find(*note); at != std::string::npos; at = rest.find(*note)) rest.erase(at, note->size());
  const std::string_view trimmed = trim_white_space(rest);
  if (trimmed.empty()) state.note.reset();
  else state.note = std::string(trimmed);
}

std::optional<std::string> goal_set(TurnState& state, std::string_view text, const permissions::PermissionSet& rules) {
  const std::string command(trim_white_space(text));
  if (command.empty())
    return "/goal COMMAND: a command that passes, exit 0, once the work is done, such as /goal cargo test";
  return goal_set_read(state, command, command_never_run_reason(command), rules);
}

namespace {

std::optional<std::string> goal_set_read(TurnState& state, const std::string& command, const CommandVerdict& verdict,
                                         const permissions::PermissionSet& rules) {
  if (verdict.is_never()) return fmt::format("{} can't be a goal: {}", command, verdict.reason);
  if (std::optional<std::string> refused = goal_refused_by_rules(rules, command)) return refused;
  if (!state.options.sandboxed)
    return "a goal runs its command again and again on what tovrin code changes, which needs the sandbox, and there's "
           "none here";
  goal_note_withdraw(state);
  GoalState goal;
  goal.command = command;
  goal.note = goal_note_text(command);
  goal.message_mark = state.marks.size();
  goal.set_record_pending = !state.record_file.has_value();
  state.goal = std::move(goal);
  if (state.record_file) {
    goal_record(state, json::Json{{"command", command}, {"state", "set"}});
    turn_emit(state, turn_event_check_result(command, "set", std::nullopt, false, 0));
  }
  state.note = state.note ? *state.note + "\n" + *state.goal.note : *state.goal.note;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> goal_command(TurnState& state) {
  if (!state.goal.command) return std::nullopt;
  goal_note_withdraw(state);
  const bool recorded = !state.goal.set_record_pending;
  std::string command = *state.goal.command;
  state.goal = GoalState{};
  if (recorded) {
    goal_record(state, json::Json{{"command", command}, {"state", "cleared"}});
    turn_emit(state, turn_event_check_result(command, "cleared", std::nullopt, false, 0));
  }
  return command;
}

void goal_record_state(TurnState& state) {
  const bool pending = std::exchange(state.goal.set_record_pending, false);
  if (!pending || !state.goal.command || !state.record_file) return;
  goal_record(state, json::Json{{"command", *state.goal.command}, {"state", "set"}});
  turn_emit(state, turn_event_check_result(*state.goal.command, "set", std::nullopt, false, 0));
}

Task<GoalVerdict> goal_check_at_stop(TurnState& state, StopSignal stop) {
  if (!state.goal.command) co_return GoalVerdict::go_on;
  const std::string command = *state.goal.command;
  const std::uint64_t messages = state.marks.size();
  if (state.options.mode == TaskMode::plan) {
    if (state.goal.plan_note_at != messages) {
      state.goal.plan_note_at = messages;
      turn_emit(state, turn_note_info(fmt::format(
                           "the goal waits: plan mode changes no files, so `{}` is checked once tovrin code may change "
                           "them",
                           command)));
    }
    co_return GoalVerdict::go_on;
  }
  if (messages != state.goal.message_mark) {
    state.goal.message_mark = messages;
    state.goal.same = 0;
  }
  bool unchanged = false;
  // Only a check that failed last time is counted again unrun: one the person
  // stopped ended without an answer, so it runs again.
  if (state.goal.last_failed && state.goal.last_failure && state.goal.last_snapshot) {
    FilesMark now = co_await turn_files_mark(state);
    unchanged = now == *state.goal.last_snapshot;
  }
  if (unchanged) {
    GoalFailure again = *state.goal.last_failure;
    const std::string words = again.words;
    if (goal_after_check(state, command, std::move(again), false)) co_return GoalVerdict::blocked;
    push_goal_message(state, fmt::format("The goal isn't met: `{}` failed as above ({}), and nothing changed since, so "
                                         "it wasn't run again. Change what makes it fail, or say plainly what stops you.",
                                         command, words));
    co_return GoalVerdict::message;
  }
  GoalCheck check = co_await goal_run_check(state, command, stop);
  if (check.kind == GoalCheck::Kind::stopped) co_return GoalVerdict::stopped;
  if (check.kind == GoalCheck::Kind::passed) co_return goal_passed(state, command);
  if (goal_after_check(state, command, std::move(check.failure), true)) co_return GoalVerdict::blocked;
  push_goal_message(state, fmt::format("The goal isn't met: `{}` fails: {}Keep working until it passes, or say plainly "
                                       "what stops you.",
                                       command, check.result_text));
  co_return GoalVerdict::message;
}

Task<GoalJobResult> goal_job(TurnState& state, StopSignal stop) {
  GoalJobResult result;
  if (!state.goal.command) co_return result;
  const std::string command = *state.goal.command;
  GoalCheck check = co_await goal_run_check(state, command, stop);
  if (check.kind == GoalCheck::Kind::stopped) {
    (void)goal_command(state);
    result.kind = GoalJobResult::Kind::stopped;
    co_return result;
  }
  if (check.kind == GoalCheck::Kind::passed) {
    result.kind = GoalJobResult::Kind::passed;
    co_return result;
  }
  result.words = check.failure.words;
  (void)goal_after_check(state, command, std::move(check.failure), true);
  // The turn the worker starts next begins a new count of turns: it keeps this failure's.
  state.goal.message_mark = state.marks.size() + 1;
  result.message = goal_job_message(command, check.result_text);
  co_return result;
}

Task<GoalCheck> goal_run_check(TurnState& state, const std::string& command, StopSignal stop) {
  ++state.goal.checks;
  ToolOutcome outcome = co_await turn_run_own_command(state, command, kGoalTimeLimit, stop);
  turn_emit(state, command_run_event(command, false, state.options.sandboxed, outcome));
  FilesMark mark = co_await turn_files_mark(state);
  state.goal.last_snapshot = std::move(mark);
  GoalCheck check;
  if (outcome.stopped) {
    // The goal stays as it was; this check neither passed nor failed.
    state.goal.last_failed = false;
    goal_record(state, json::Json{{"command", command}, {"state", "stopped"}, {"step", state.steps}});
    check.kind = GoalCheck::Kind::stopped;
  } else if (goal_run_passed(outcome)) {
    // The "passed" line and event, and the goal emptied.
    goal_record_passed(state, command, outcome.seconds);
    check.kind = GoalCheck::Kind::passed;
  } else {
    check.kind = GoalCheck::Kind::failed;
    check.failure = failure_of(outcome);
    check.result_text = command_result_text(outcome, state.steps);
  }
  co_return check;
}

std::string goal_job_message(std::string_view command, std::string_view result_text) {
  return fmt::format("Make `{}` pass. It fails now: {}", command, result_text);
}

}  // namespace tovrin::agent
