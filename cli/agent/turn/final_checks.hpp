// What may send the agent back to work when its answer would end the work:
// the tests after edits, the person's goal, then the Stop hooks, then a hook's
// request to stop. The step loop calls it; cli/agent/longtask defines it
// (final_checks.cpp), over the goal, the tests and the hooks.
#pragma once

#include <optional>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// After an answer with no call that would end the step loop: the tests after
/// edits, the goal check, the Stop hooks and a hook's pending stop, in that order. None when a message
/// for the model was pushed and the loop goes on; otherwise the loop's outcome
/// (done, blocked or stopped). On the turn's task; the goal's run races `stop`.
Task<std::optional<TaskOutcome>> turn_after_final_answer(TurnState& state, StopSignal stop);

}  // namespace tovrin::agent
