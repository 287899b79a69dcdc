// The project's tests after the model's edits: when the model says it is done
// and files changed since the tests last ran, tovrin code runs them itself; a
// failure goes back to the model, at most twice in one run of the step loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"

namespace tovrin::agent {

struct TurnState;

/// One run of a test or check command, in the order they were noted.
struct CheckedRun {
  std::string command;
  bool passed = false;
  bool is_test = false;
};

/// The tests' part of the task's state.
struct TestsState {
  std::uint32_t fix_rounds = 0;               // failures handed back in this run of the step loop
  std::optional<std::string> passed_command;  // the test command that last passed in this turn
  bool failing = false;                       // the last tests run after edits failed
  std::vector<CheckedRun> checked_runs;
  bool last_tests_passed = false;
};

/// The most failures handed back to the model in one run of the step loop.
inline constexpr std::uint32_t kTestFixRounds = 2;

/// The tests phase, after an answer that would end the work: none when there
/// is nothing for the model, else the failure message to hand it. Waits for
/// the person's answer to a card and for the run; the run races `stop`.
Task<std::optional<std::string>> turn_run_tests_after_edits(TurnState& state, StopSignal stop);

/// Tells the tool-call runner the project's test command, so that the model's
/// own passing run of it counts as the tests having run.
void turn_tests_command_known(TurnState& state);

/// Notes the result of a run of a test or check command.
void turn_tests_result_note(TurnState& state, std::string_view command, bool passed, bool is_test,
                            std::string_view output);

/// At the finish of each turn: takes what the turn kept of its tests.
void turn_tests_after_edit(TurnState& state);

/// "Your permission asks every time." when an ask rule matched.
std::optional<std::string> ask_every_time_note(bool ask_matched);

/// The "always" offer, kept only with a sandbox and no ask rule.
std::optional<std::string> always_offer_if_allowed(std::optional<std::string> offer, bool sandbox, bool ask_matched);

}  // namespace tovrin::agent
