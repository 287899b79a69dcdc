// The watch around a command that runs one project script: a snapshot of the
// project before it runs, and after it ends well the files it changed, kept
// with the script in the turn's list of script runs and its record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/run/command.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::runner {

/// Adds {script, changed} to the turn's script runs, and writes it as a
/// "script_run" record line, when `changed` isn't empty and `command` runs one
/// project script (`single_script_run`); otherwise drops the list. On the turn's task.
void script_changes_note(TurnState& state, const std::string& command, std::vector<std::string> changed);

/// Before a foreground command: a snapshot of the project when the turn's
/// script watch is on, the command runs one project script and the task keeps
/// a store; nothing otherwise or when the snapshot fails. Git runs on the blocking pool.
Task<std::optional<std::string>> script_watch_before(TurnState& state, const std::string& command);

/// After the command finished: when `before` was taken and it exited with code
/// 0, a second snapshot, the paths that differ, and `script_changes_note`. A
/// failed snapshot or listing leaves it; the command's outcome never changes.
Task<void> script_watch_after(TurnState& state, const std::string& command, const std::optional<std::string>& before,
                              const ToolOutcome& outcome);

}  // namespace tovrin::agent::runner
