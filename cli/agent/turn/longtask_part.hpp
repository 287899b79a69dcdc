// The long task's part of a task's state (the person's goal, the tests after
// edits) and the long-task steps the turn and the runner call. cli/agent/longtask
// runs the goal and the tests through the tool-call runner and defines these
// (goal.hpp, tests_after_edits.hpp, reread.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/checkpoints_part.hpp"

namespace tovrin::agent {

struct TurnState;

// ---- the goal ----

/// One failing run of the goal's command.
struct GoalFailure {
  std::string text;   // compared: the words, a line feed, the output with its timings masked
  std::string words;  // "exit 1", "it ran past its time", "you stopped it", "ended by a signal"
  std::string line;   // the output's telling line, at most 100 characters
  std::optional<std::int32_t> code;
};

/// The goal's part of the task's state; all empty when no goal is set.
struct GoalState {
  std::optional<std::string> command;
  std::optional<std::string> note;  // told to the model with the next message, kept to withdraw it
  std::optional<GoalFailure> last_failure;  // the last failing run
  std::optional<FilesMark> last_snapshot;      // the files when the goal last ran
  bool last_failed = false;  // whether the latest check failed (a stopped one didn't)
  std::uint64_t message_mark = 0;  // the person's messages counted when `same` last started
  std::uint32_t same = 0;  // checks in a row that failed the same way
  std::uint32_t checks = 0;
  bool set_record_pending = false;
  std::optional<std::uint64_t> plan_note_at;  // the person's messages counted when the plan-mode wait was said
};

// ---- the tests after edits ----

/// One run of a test or check command, in the order they were noted.
struct CheckedRun {
  std::string command;
  bool passed = false;
  bool is_test = false;
  std::string output;  // a failed run's output, its last 16 KiB: what a fix to a skill quotes
  std::vector<std::string> wrote;  // the files it added or changed, relative to the project (when told apart)
};

/// The tests' part of the task's state.
struct TestsState {
  std::uint32_t fix_rounds = 0;               // failures handed back in this run of the step loop
  std::optional<std::string> passed_command;  // the test command that last passed in this turn
  bool failing = false;                       // the last tests run after edits failed
  std::vector<CheckedRun> checked_runs;
  bool last_tests_passed = false;
  std::vector<std::string> last_run_wrote;  // what the last command run wrote, for its CheckedRun
};

/// Tells the tool-call runner the project's test command, so that the model's
/// own passing run of it counts as the tests having run.
void turn_tests_command_known(TurnState& state);

/// Notes the result of a run of a test or check command.
void turn_tests_result_note(TurnState& state, std::string_view command, bool passed, bool is_test,
                            std::string_view output);
/// The same for a run of the project's tests (the tests after edits).
void turn_tests_result_note_flag(TurnState& state, std::string_view command, bool passed, std::string_view output);

// ---- after a summary ----

/// Reads the lately changed files again when the person's summary.reread
/// setting is on: at most one message added, one note sent. Never fails; the
/// reading runs on the blocking pool.
Task<void> context_after_summary_notes(TurnState& state);

}  // namespace tovrin::agent
