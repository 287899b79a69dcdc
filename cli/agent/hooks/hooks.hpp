// The person's hooks: the hooks files read at task start, and the runner that
// runs the hooks of one event and folds their answers into one outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/outcome.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::hooks {

/// One hook as the task keeps it.
struct Hook {
  std::string event;                   // one of the 13 event names
  std::optional<std::string> matcher;  // as written in its group
  std::string command;                 // as written, not trimmed
  std::chrono::nanoseconds timeout{};
  bool yours = true;  // false: from the project's hooks file
  // A project hook's folders: the task's folder, its repository root, the
  // program's home folder (absent without one). None for the person's hooks.
  struct Folders {
    std::filesystem::path folder;
    std::filesystem::path git_root;
    std::optional<std::filesystem::path> home;
  };
  std::optional<Folders> folders;
};

/// The project's own hooks file, when it could be read and parsed.
struct ProjectHooks {
  std::string digest;  // SHA-256 of the file's bytes, 64 lowercase hex digits
  std::vector<Hook> hooks;
  bool trusted = false;  // a trust pin exists and matches the digest
  bool changed = false;  // a trust pin exists and differs
};

/// The task's hooks, read once at task start, with the running state the
/// runner keeps beside them.
struct HooksSettings {
  std::vector<Hook> yours;
  std::optional<ProjectHooks> project;
  std::optional<std::filesystem::path> pin_path;
  std::vector<std::string> warnings;  // for the person, told at task start
  std::vector<Hook> plugins;
  std::set<std::string> held_hook_keys;  // holds already told in this task
};

/// Reads the person's `hooks.json` in the home folder and the project's
/// `.tovrin/hooks.json`. Never fails: problems become warnings or absences.
/// Blocking file work: call it off the async threads.
HooksSettings read_hooks_files(const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home);

enum class HookDecision : std::uint8_t { none, allow, ask };

/// The combined answer of all hooks that matched one event.
struct HookOutcome {
  std::string context;  // words for the model, each piece ending with "\n"
  std::optional<std::string> blocked;
  std::optional<std::string> stopped;
  std::optional<std::string> decision_reason;
  std::optional<json::Json> changed_input;
  std::string changed_by;
  HookDecision decision = HookDecision::none;
};

/// Runs the hooks of `event` that apply to `subject`, one after another, with
/// the common input plus `fields` (a JSON object); records each run and tells
/// the person through the task's notes. With no hook that applies it completes
/// at once with a fresh outcome.
Task<HookOutcome> run_event_hooks(TurnState& state, std::string_view event,
                                  std::optional<std::string> subject, json::Json fields);

/// Takes the task's pending hook stop, if any, and turns it into the outcome
/// stopped (with the reason noted); none when no hook asked to stop.
std::optional<TaskOutcome> stop_task_for_hook(TurnState& state);

/// Runs the SessionEnd hooks at most once per task, with `reason`.
Task<void> hook_session_end(TurnState& state, std::string_view reason);

}  // namespace tovrin::agent::hooks
