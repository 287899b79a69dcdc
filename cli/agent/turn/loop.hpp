// The step loop: one run of steps for the person's message, each a model call
// and the tool calls of its answer, until an answer needs no tool, a limit or
// the budget is met, or the person stops it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The result of each later call of a step whose call ended the task, in the
/// loop and after a call that waited alike.
inline constexpr std::string_view kStoppedBeforeCall = "not run: the task stopped before this call";

/// The note when the person's stop ends the task, between steps or while the
/// final checks run.
inline constexpr std::string_view kStoppedNote = "stopped; the changes so far are kept";

/// Runs steps until the task has nothing more to do or must stop, and returns
/// how the run ended; every failure becomes a note and an outcome. Owns the
/// state while it runs; the host reaches in only through `state.steer`, the
/// stop signal and the state's callbacks. The stop is read at the top of every
/// pass and raced by the model call and the retry waits.
Task<TaskOutcome> turn_step_loop(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop);

/// When a hook of the person's asked to stop the task: takes the reason, sends
/// "a hook of yours stopped the task: {reason}", writes "hook_stop" and gives
/// stopped; otherwise none.
std::optional<TaskOutcome> stop_task_for_hook(TurnState& state);
/// After a tool call, before its result goes into the conversation: the loop
/// watch remembers a call that ran, and the lines of background commands that
/// ended meanwhile follow its text (`ran`: the call ran now).
Task<void> turn_after_result(TurnState& state, const ToolCall& call, ToolCallResult& result, bool ran);
/// `stopped`, after a hook's pending stop (if any) has said its note and record.
TaskOutcome turn_stopped_outcome(TurnState& state);

/// Adds a call's result to the conversation as the call's tool message, with
/// its result record, for `step`: `content` is what the model reads, `label`
/// the short form the record keeps and the person sees.
void turn_add_message_entry(TurnState& state, const ToolCall& call, std::uint32_t step, std::string content,
                            std::string label);
/// Whether the conversation already holds the tool message answering the call id.
bool message_tool_call_id(const TurnState& state, std::string_view call_id);

}  // namespace tovrin::agent
