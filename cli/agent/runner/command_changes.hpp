// The watch around a command whose file changes the runner compares by the
// checkpoint store's snapshots (one project script, or a package manager's
// install): a snapshot before it runs, and after it ends well the files it
// changed, kept with the command's label on the task's command-changes list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/run/command.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::runner {

/// The label of a command whose changes are compared by snapshots: the one
/// project script the line runs (`single_script_run`), else the line itself (or
/// its first simple command) when the package-manager rules know it as an
/// install. None for every other command. Reads the project's files: blocking.
std::optional<std::string> command_changes_files(std::string_view command, const std::filesystem::path& project);

/// Appends {label, changes} to the task's command-changes list, and writes it
/// as a "command_changes" record line, when `changes` isn't empty and the
/// command has a label; otherwise drops the list. On the turn's task; blocking
/// (the label reads the project's files).
void command_changes_note(TurnState& state, const std::string& command, std::vector<std::string> changes);

/// Before a foreground command: a snapshot of the project when the turn's
/// command watch is on, the command has a label and the task keeps a store;
/// nothing otherwise or when the snapshot fails. Git runs on the blocking pool.
Task<std::optional<std::string>> command_watch_before(TurnState& state, const std::string& command);

/// After the command finished: when `before` was taken and it exited with code
/// 0, a second snapshot, the paths that differ, and `command_changes_note`. A
/// failed snapshot or listing leaves it; the command's outcome never changes.
Task<void> command_watch_after(TurnState& state, const std::string& command, const std::optional<std::string>& before,
                               const ToolOutcome& outcome);

}  // namespace tovrin::agent::runner
