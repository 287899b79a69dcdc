// What /undo cannot bring back: for each path a change or a command would delete
// or write over, whether the checkpoint store keeps it, and why not.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/tools/git_run.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::tools {

/// What the undo check reads of the checkpoint store: the project (its work
/// tree), the bare repository's folder and the folders added to the task; and
/// the task's stop, asked while each of the check's git runs waits (the run's
/// group is killed once it answers true; none: no stop).
struct CheckpointStoreView {
  std::filesystem::path project;
  std::filesystem::path store;
  std::vector<std::filesystem::path> added_folders;
  std::function<bool()> stopped;
};

/// The view with its added folders replaced by copies of `folders`.
CheckpointStoreView with_added_folders(CheckpointStoreView view, const std::vector<std::filesystem::path>& folders);

/// One command scan's state, owned by the caller.
struct UndoCheck {
  std::vector<std::string> lines;
  std::filesystem::path project;
  CheckpointStoreView store;
  std::optional<std::string> home;
};

/// Why /undo can't bring back `path`'s present content, or nothing. Runs git.
std::optional<std::string> path_undo_reason(const CheckpointStoreView& store, const std::filesystem::path& path);
/// The same without asking git.
std::optional<std::string> path_undo_reason_plain(const CheckpointStoreView& store, const std::filesystem::path& path);
std::optional<std::string> outside_project_reason(const CheckpointStoreView& store, const std::filesystem::path& path);
/// A file over 2 MB or a repository of its own inside the folder, or nothing.
std::optional<std::string> folder_undo_reason(const std::filesystem::path& project, const std::filesystem::path& folder);
/// Git on the store with the project as work tree; creates the bare store when
/// missing. Each run within 60 s and the store's stop; nothing when it couldn't start
/// or was killed for them.
std::optional<GitRun> snapshot_git(const CheckpointStoreView& store, const std::vector<std::string>& args);
/// Appends "{shown}: {reason}" when there is a reason.
void undo_line_push(UndoCheck& check, const std::filesystem::path& path, const std::optional<std::string>& reason);
/// Appends the lines of every effect of the command (nested scripts to depth 4).
/// A git -C folder outside the project and the added folders is not followed.
void scan_command_for_undo(UndoCheck& check, std::string_view command, int depth);

}  // namespace tovrin::tools
