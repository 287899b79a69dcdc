// /context between turns: the parts the next step reads, numbered, with their
// tokens; `/context drop N` (and `/prompt drop N`) takes part N, a tool's
// result, out of what the next step reads, and the same again puts it back.
#pragma once

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/messages.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The parts in words: "the next step reads about {} tokens: 1 {what} {tokens} · …",
/// then how to drop a result. Pure.
std::string context_parts_words(const std::vector<agent::PromptPart>& parts);

/// Runs one Context command (byte 0: the list; 1: drop or put back part
/// `number`) and answers with one notice; the request is built off the async threads.
Task<void> context_command_run(agent::TurnState& task, const SessionCommand& command,
                               const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
