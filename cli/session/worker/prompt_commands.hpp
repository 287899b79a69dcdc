// The prompt view's side in the worker: the picture of what the next step
// will send (with what changed since the last step), and the person's changes
// to it: a result dropped, a file pinned or unpinned, added to the next message
// or taken back out, the map on or off.
#pragma once

#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The picture of the next step. Builds the request and reads the record and
/// the added files: blocking.
PromptSnapshot prompt_snapshot_make(const agent::TurnState& task);

/// One change asked from the view (its `byte` with 0x80 set) or /prompt: the answer for the person, or
/// the refusal. Writes the "shaped" record of a change made. Blocking (file checks).
std::expected<std::string, std::string> prompt_change_apply(agent::TurnState& task, const SessionCommand& command);

/// Runs a PromptView or PromptChange command between turns and sends the
/// picture that follows it; the blocking work goes to the blocking pool.
Task<void> prompt_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
