// `tovrin code --worktree [NAME]`: the task's own worktree, found again or
// made, before the session starts, and what becomes of it when the task ends.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "cli/agent/worktrees/worktrees.hpp"
#include "cli/session/worker/keep_background.hpp"

namespace tovrin::app::code {

/// Goes back to the project's worktree named `given` (trimmed; a new task-N
/// when empty) or makes it on the branch tovrin/NAME from HEAD, says so on
/// standard error and makes it the process's current folder. On failure the
/// current folder is unchanged. Blocking.
Result<agent::Worktree> code_prepare_worktree(std::string_view given);

/// At the task's end: removes the worktree when it holds no work, else says
/// where it stays; one line on standard error. Blocking.
void code_worktree_after(const std::optional<agent::Worktree>& worktree);

/// /keep's reach into the task records of `home` (code/tasks): the record
/// whose "session" is the session's task, and its kept mark.
tui::rozadu::BackgroundRecords code_background_records(const std::filesystem::path& home);

}  // namespace tovrin::app::code
