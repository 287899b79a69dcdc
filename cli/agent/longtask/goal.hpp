// The person's goal: a command that must pass (exit 0) before the work counts as
// done. Its state lives in the task's `TurnState`; the step loop checks it each
// time the model stops, and three failures the same way in a row block the task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/turn/longtask_part.hpp"

namespace tovrin::agent {

struct TurnState;

// The goal's part of the task's state is declared in turn/longtask_part.hpp.

/// Sets a goal from the person's words (/goal COMMAND or --goal); none on
/// success, else the refusal in the person's words with the state unchanged.
/// `rules` are the task's permission rules: the saved ones with its own allows.
std::optional<std::string> goal_set(TurnState& state, std::string_view text, const permissions::PermissionSet& rules);
/// `goal_set` with the task's rules (`task_site_permissions`): the tool-call
/// runner's once it has read them, else the project's saved permissions read on
/// the blocking pool (a file that can't be read counts as none, as it does for
/// the task's calls). The never list reads the command on the blocking pool too.
Task<std::optional<std::string>> goal_set_checked(TurnState& state, std::string text);
/// Clears the goal and gives its command; none when no goal was set.
std::optional<std::string> goal_command(TurnState& state);
/// Takes the goal's note out of the note for the next message, if still there.
void goal_note_withdraw(TurnState& state);

/// One run of the goal's command: passed, stopped by the person, or failed with
/// the failure's facts and the run's result text for the model.
struct GoalCheck {
  enum class Kind : std::uint8_t { passed, stopped, failed };
  Kind kind = Kind::failed;
  GoalFailure failure;      // failed only
  std::string result_text;  // failed only: how it ended, its seconds and its output
};
/// Runs the goal's command once (counted, its output kept, the host told); the
/// run races `stop`. A stopped run writes the "stopped" line and leaves the goal; a
/// pass writes the "passed" line, tells the host and empties the goal.
Task<GoalCheck> goal_run_check(TurnState& state, const std::string& command, StopSignal stop);
/// The message of the session's first check when the goal fails.
std::string goal_job_message(std::string_view command, std::string_view result_text);

/// How the first check of a goal set in a session ended.
struct GoalJobResult {
  enum class Kind : std::uint8_t { passed, stopped, failed };
  Kind kind = Kind::failed;
  std::string words;    // how a failing run ended ("exit 1", …)
  std::string message;  // the message a failure sends to the model as the person's
};

/// The session's first check of a goal just set: one run of the command. A
/// pass empties the goal; a stop clears it; a failure is counted (never
/// blocked) and its message given, and the turn that follows keeps the count.
/// On the worker's task; the run races `stop`.
Task<GoalJobResult> goal_job(TurnState& state, StopSignal stop);

/// What the goal decided when the model stopped.
enum class GoalVerdict : std::uint8_t { go_on, message, blocked, stopped };

/// The goal check at the end of a final answer: runs the command (or counts
/// the last failure again when nothing changed), records and tells the host.
/// `message` means a "goal" message was pushed for the model. Awaited by the
/// step loop on the turn's task; the run races `stop`.
Task<GoalVerdict> goal_check_at_stop(TurnState& state, StopSignal stop);

}  // namespace tovrin::agent
