// The prompt view's side in the worker: the picture of what the next step
// will send (with what changed since the last step), and the person's changes
// to it: a result dropped, a file pinned or unpinned, added to the next message
// or taken back out, the map on or off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The picture of the next step. Builds the request and reads the record and
/// the added files: blocking.
NextMessagePreview prompt_snapshot_make(const agent::TurnState& task);

/// What goes with the person's unsent draft, worked out without sending it:
/// the folder's parts read again first, so that the picture of the next step
/// (`prompt_snapshot_make`) shows the rules, skills and hooks as they are now;
/// then the draft added to it (`preview_draft_add`). Blocking (reads files).
NextMessagePreview shaped_next_message_preview(agent::TurnState& task, std::string_view draft);

/// The draft added to a picture of the next step already made: the draft as
/// the would-be message part (with the files it names), ahead of the files
/// added to the next message, and the notes on what the view can't show yet
/// (background commands, MCP resources, hooks, the map's ranking, the
/// request's size against the clearing and summary points and the room).
/// Blocking (reads files).
void preview_draft_add(agent::TurnState& task, std::string_view draft, NextMessagePreview& snap);

/// The snapshot with the draft's preview sent to the screen as `shown`.
Task<void> worker_send_preview(agent::TurnState& task, std::string draft, worker_events::ViewUpdate shown,
                               const QueueSender<WorkerEvent>& events);

/// One change asked from the view (its `byte` with 0x80 set) or /prompt: the answer for the person, or
/// the refusal. Writes the "shaped" record of a change made. Blocking (file checks).
std::expected<std::string, std::string> prompt_change_apply(agent::TurnState& task, const SessionCommand& command);

/// A context command (PromptChange: pin, unpin, add or remove a file, the map,
/// a result dropped or put back) made between turns: the change, then the
/// status and the task's views, then the reading view's new picture with the
/// change's answer. The blocking work goes to the blocking pool.
Task<void> context_command_run(agent::TurnState& task, const SessionCommand& command,
                               const QueueSender<WorkerEvent>& events);

/// Runs a PromptView command between turns (a PromptChange goes to
/// `context_command_run`) and sends the picture that follows it; the blocking
/// work goes to the blocking pool.
Task<void> prompt_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
