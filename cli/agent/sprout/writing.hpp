// A writing helper at work: a helper whose kind may change files or run
// commands works in the project itself, one job at a time, its calls going
// through the task's own gate (its cards, rules and checkpoints, so /undo puts
// its changes back), while the agent waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// The most tokens one answer of a writing helper may write.
inline constexpr std::uint32_t kWritingAnswerTokens = 8192;

/// The writing helper's own instructions, by its rights and step limit.
std::string helper_instructions_text(bool changes_files, bool runs_commands, std::uint32_t step_limit);

/// Whether a writing helper is offered the tool: read, search and run always;
/// edit, write and apply_patch only when it may change files; nothing else.
bool helper_tool_allowed(bool changes_files, std::string_view tool);

/// The tools a writing helper is offered: read, search, the editing tools
/// (apply_patch with `patch`, else edit and write) when it changes files, run.
std::vector<std::string> writing_helper_tool_names(bool changes_files, bool patch);
/// The definitions of those tools, in the same order.
std::vector<json::Json> writing_helper_tools(bool changes_files, bool patch);

/// The label the calls of one answer carry into the gate: U+2063, "helper N,
/// KIND" and ": " with the answer's trimmed words when there are any.
std::string helper_call_label(std::uint32_t number, std::string_view kind, std::string_view answer_text);

/// The paths a call changes: apply_patch's patch files, write's and edit's "path".
std::vector<std::string> call_changed_paths(const ToolCall& call);

/// The refusal for a call the helper's own rights don't allow, or none when it
/// may go to the gate. `command_reads_only` judges a run call's command.
std::optional<std::string> writing_call_refusal(const ToolCall& call, bool changes_files, bool runs_commands);

/// Room and context limit of a writing helper: the window less the tokens kept
/// for the answer (its reserve and its limit), and 60% of that, at most 32,000.
struct WritingLimits {
  std::uint64_t room = 0, limit = 0;
};
WritingLimits helper_context_budget(std::uint64_t window, std::uint64_t answer_tokens);

/// What a writing job's requests take from its model's prompt profile (the
/// profile of the model the job names, else the task's), set once at its start.
struct WritingShape {
  std::vector<std::string> tool_names;
  std::vector<json::Json> tools;  // the definitions of `tool_names`
  std::uint32_t answer_limit = kWritingAnswerTokens;
  WritingLimits limits;   // of the smaller of the two profiles' windows
  bool keep_thinking = false;
};
WritingShape writing_helper_shape(const TurnState& state, const SproutJob& job);

/// Runs one writing job to its end and fills `end`: its steps, its calls through
/// the task's tool-call runner (at the agent's `step`), its report. Records and
/// events go to the task at once. Never fails. On the turn's task.
Task<void> sprout_run_writing(TurnState& state, const SproutJob& job, std::shared_ptr<ModelClient> client,
                              std::string kind_name, StopSignal stop, SproutJobResult& end, std::uint32_t step);

}  // namespace tovrin::agent::sprout
