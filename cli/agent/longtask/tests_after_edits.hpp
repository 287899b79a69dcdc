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
#include "cli/agent/turn/longtask_part.hpp"

namespace tovrin::agent {

struct TurnState;

// The tests' part of the task's state, and the notes the turn and the runner
// take of the tests, are declared in turn/longtask_part.hpp.

/// The most failures handed back to the model in one run of the step loop.
inline constexpr std::uint32_t kTestFixRounds = 2;

/// The tests phase, after an answer that would end the work: none when there
/// is nothing for the model, else the failure message to hand it. Waits for
/// the person's answer to a card and for the run; the run races `stop`.
Task<std::optional<std::string>> turn_run_tests_after_edits(TurnState& state, StopSignal stop);

/// "Your permission asks every time." when an ask rule matched.
std::optional<std::string> ask_every_time_note(bool ask_matched);

/// The "always" offer, kept only with a sandbox and no ask rule.
std::optional<std::string> always_offer_if_allowed(std::optional<std::string> offer, bool sandbox, bool ask_matched);

}  // namespace tovrin::agent
