// The person's hooks: the hooks files read at task start, and the runner that
// runs the hooks of one event and folds their answers into one outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/hooks_part.hpp"
#include "cli/agent/turn/outcome.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::hooks {

// The hooks' part of the task's state (`HooksSettings`) and the events the turn
// starts itself are declared in turn/hooks_part.hpp.

/// Reads the person's `hooks.json` in the home folder and the project's
/// `.tovrin/hooks.json`. Never fails: problems become warnings or absences.
/// Blocking file work: call it off the async threads.
HooksSettings read_hooks_files(const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home);

/// The thirteen event names a hooks file may use, in byte order.
inline constexpr std::string_view kHookEvents[] = {
    "Notification",       "PermissionRequest", "PostCompact",   "PostToolUse",  "PostToolUseFailure",
    "PreCompact",         "PreToolUse",        "SessionEnd",    "SessionStart", "Stop",
    "SubagentStart",      "SubagentStop",      "UserPromptSubmit"};

/// The hooks of one hooks file's text, in reading order (events by name, groups
/// and hooks as written), or why the file can't be read: the JSON reader's
/// words or "it should hold an object of events". Pure.
std::expected<std::vector<Hook>, std::string> read_hooks_config(std::string_view text, bool yours);

/// The name another agent uses for the tool `subject` ("run" is "Bash", any
/// "mcp__…" is "mcp"), or none.
std::optional<std::string_view> hook_subject_alias(std::string_view subject);

/// The matcher rule: no subject, no matcher, a blank matcher or "*" matches;
/// otherwise the trimmed matcher must match the whole subject or its alias as a
/// regular expression (case-sensitive, with match limits), or, when it is no
/// valid expression, equal one of them. Pure; any thread.
bool hook_matcher_matches(const Hook& hook, const std::optional<std::string>& subject);

/// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// The key of a folder: the SHA-256 of its canonical path (a linked git
/// worktree's path moved to the same place in the main checkout), first 8
/// bytes as 16 lowercase hexadecimal digits; none when it can't be made
/// canonical. Reads the file system.
std::optional<std::string> hooks_folder_key(const std::filesystem::path& folder);

/// What an event's hooks decided together: nothing, yes, or ask the person first.
enum class OutcomeDecision : std::uint8_t { none, allow, ask };

/// The combined answer of all hooks that matched one event.
struct HookOutcome {
  std::string context;  // words for the model, each piece ending with "\n"
  std::optional<std::string> blocked;
  std::optional<std::string> stopped;
  std::optional<std::string> decision_reason;
  std::optional<json::Json> changed_input;
  std::string changed_by;
  OutcomeDecision decision = OutcomeDecision::none;
};

/// The hooks that apply to `event` and `subject`, copied, in running order:
/// the person's, the project's while its file is trusted, then the plugins'.
std::vector<Hook> hooks_for_event(const HooksSettings& settings, std::string_view event,
                                  const std::optional<std::string>& subject);

/// `chosen` without the hooks of a plugin whose files no longer match the pins
/// of the person's yes: each plugin among them is pinned anew, once, on the
/// blocking pool. Runs on the turn's task.
Task<std::vector<Hook>> hooks_of_trusted_plugins(const TurnState& state, std::vector<Hook> chosen);

/// The JSON object an event's hooks read: "session_id", "cwd" and
/// "hook_event_name", then every key of `fields` over them. Pure.
json::Json build_hook_input(std::string_view event, std::string_view task_id, const std::filesystem::path& project,
                            const json::Json& fields);

/// Runs the hooks of `event` that apply to `subject`, one after another, with
/// the common input plus `fields` (a JSON object); records each run and tells
/// the person through the task's notes. With no hook that applies it completes
/// at once with a fresh outcome.
Task<HookOutcome> run_event_hooks(TurnState& state, std::string_view event,
                                  std::optional<std::string> subject, json::Json fields);

/// Takes the task's pending hook stop, if any, and turns it into the outcome
/// stopped (with the reason noted); none when no hook asked to stop.
std::optional<TaskOutcome> stop_task_for_hook(TurnState& state);

/// Runs the SessionEnd hooks at most once per task, and only after
/// SessionStart ran, with `reason` ("clear", "resume", "other" or
/// "prompt_input_exit"); what they answer changes nothing.
Task<void> hook_session_end(TurnState& state, std::string_view reason);

/// What the Stop hooks decided for an answer that would end the turn.
enum class StopHooksVerdict : std::uint8_t {
  end_turn,      // the turn ends as it would have
  stopped,       // a hook stopped the task: take `stop_task_for_hook`
  another_step,  // a hook sent the agent back to work: its words were pushed as the person's
};

/// The Stop event (no subject; "stop_hook_active" and
/// "last_assistant_message"). A hook's block or words send the agent back to
/// work, at most 3 times for one message of the person (`stop_hook_count`).
Task<StopHooksVerdict> hook_stop_event(TurnState& state, std::string_view last_answer);

}  // namespace tovrin::agent::hooks
