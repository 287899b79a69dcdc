// The end of every turn: what runs for the task is settled, the final answer is
// taken, and the "task_done" record and event close the turn.
#pragma once

#include <memory>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// Closes the turn whose step loop ended with `outcome`, in a fixed order: the
/// second look and the answer check (each may run the step loop again); the
/// background commands ended when the turn was stopped or nobody is there for a
/// next message (asked to stop, up to 10 s each, then their process groups
/// killed); ended commands announced and results gathered; MCP servers closed
/// when nobody is there; the checkpoint, the memory notes, the skills, the
/// plan file; then the "task_done" record and the task-done event, the last of
/// the turn. Gives the final outcome; never fails. Runs on the turn's task.
Task<TaskOutcome> turn_finish(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                              StopSignal stop);

/// Whether the turn of the person's last message made a tool call: an
/// assistant message with a non-empty "tool_calls" list since its mark.
bool turn_made_tool_call(const TurnState& state);

/// Ends the task's background commands: asks each to stop, waits up to 10 s
/// for each, then kills the process groups of those still running. Blocking
/// work goes to the blocking pool.
Task<void> turn_end_background_commands(TurnState& state);

}  // namespace tovrin::agent
