// What the stages of one call share inside the runner (not for other modules).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/agent/runner/runner.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::agent::runner {

/// One call on its way through the runner.
struct CallRun {
  TurnState& state;
  TaskTools& tools;
  const ToolCall& call;
  nlohmann::json args;
  std::string reason;
  std::uint32_t step = 0;
  StopSignal stop;
  std::optional<std::string> hook_note;  // what the PreToolUse hooks said about the call
  bool changes_files = false;  // the call may change files: it takes the checkpoint before a change
};

/// The record kind `kind` ("tool_call", "tool_result") of the call: with
/// "helper_" before it while a writing helper's call runs.
std::string call_record_kind(const CallRun& run, std::string_view kind);
/// The step the call's records carry: the helper's own step for a writing
/// helper's call, else the step that made it.
std::uint32_t call_record_step(const CallRun& run);

/// The fields of the call's "tool_call" record: its step, id, tool and
/// arguments, and the note its PreToolUse hooks left when there is one.
nlohmann::json tool_call_record_line(const CallRun& run, nlohmann::json arguments);

/// Writes the call's "tool_call" record ("helper_tool_call" for a writing
/// helper's) and syncs it to the disk before the tool runs, off the async
/// threads; nothing without a record file, and a failed write is dropped.
Task<void> record_tool_call(CallRun& run, nlohmann::json arguments);
/// The same write on the thread that calls it (blocking): for a call whose tool
/// runs in the same trip to the blocking pool, just before it.
void record_tool_call_here(CallRun& run, nlohmann::json arguments);

/// The result for the model alone: its first line is the person's, no event.
ToolCallResult refuse_with_text(std::string text);
/// The same, after a call-ended event with that line, not ok.
ToolCallResult refuse_with_text_shown(CallRun& run, std::string text);
/// The person's line as a call-ended event (not ok), then the model's text with it.
ToolCallResult call_not_run(CallRun& run, std::string line, std::string text,
                            std::optional<TaskOutcome> outcome = std::nullopt);
/// A PermissionRequest hook's no in place of the person's: recorded, shown as the call's end unless
/// `shown` is false (a follow-up's call shows its own end), and the call's result with the reason.
ToolCallResult hook_said_no(CallRun& run, const std::string& reason, bool shown = true);

/// Stage 8 and the dispatch: hooks, the outside road, the gate, the card, then
/// the tool. Gives the tool's reply, or a result that ends the call first.
struct Dispatched {
  std::optional<ToolCallResult> ended;
  tools::ToolReply reply;
  std::optional<TaskOutcome> stop;  // a call that ran and still ends the task (a later card's stop)
  bool asked_always = false;        // it ran on a yes to a card that asks every time
};
Task<Dispatched> gate_and_dispatch(CallRun& run);

/// Runs the tool the call names and gives its reply (records and events of the
/// run tool included). Never fails.
Task<tools::ToolReply> dispatch_tool(CallRun& run);

/// The run tool: a background call, or the command in the sandbox under the
/// task's watch, moved to the background when it outlives its time limit.
Task<tools::ToolReply> run_tool(CallRun& run);

}  // namespace tovrin::agent::runner
