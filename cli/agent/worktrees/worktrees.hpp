// A task's own git worktree: where worktrees live, the git that makes, lists
// and removes them, the note that marks one as ours, and carrying a task's
// work from its worktree back into the project.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/snapshots/store.hpp"

namespace tovrin::agent {

enum class WorktreeKind { attempt, task };

/// The note in a linked worktree's administrative folder (file "tovrin").
struct WorktreeNote {
  std::string project;  // the project's main folder, canonical
  std::string name;
  WorktreeKind kind = WorktreeKind::task;
  std::string base;  // the commit it started from
  std::optional<long long> owner;  // the making process, for an attempt
};

struct Worktree {
  std::string name;
  std::filesystem::path folder;   // canonical
  std::filesystem::path project;  // the main folder
  std::string base;
  std::optional<std::string> branch;  // without refs/heads/
  WorktreeKind kind = WorktreeKind::task;
  bool held = false;  // locked with `git worktree lock`: nothing of ours removes it unasked
};

/// TOVRIN_WORKTREES, else $XDG_DATA_HOME/tovrin/worktrees, else
/// $HOME/.local/share/tovrin/worktrees (each only when set and not empty).
std::optional<std::filesystem::path> worktrees_root();
/// What a task that needs a worktree fails with when there is no root.
inline constexpr std::string_view kNoWorktreesRoot = "there's no folder for worktrees: set TOVRIN_WORKTREES to one";

/// git in `folder` with hooks, the file-system monitor and path quoting off,
/// no inherited repository variables, optional locks off, within a time limit
/// and `stopped`: its standard output, or "git SUBCOMMAND: STDERR". Blocks.
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               const std::function<bool()>& stopped = {});

/// The administrative folder of the linked worktree whose top is `folder`, when
/// the link holds both ways.
std::optional<std::filesystem::path> worktree_linked_gitdir(const std::filesystem::path& folder);
/// The note's text (two-space indentation, keys in their fixed order). Pure.
std::string worktree_note_text(const WorktreeNote& note);
/// The note parsed strictly; none when anything is wrong. Pure.
std::optional<WorktreeNote> worktree_note_parse(std::string_view text);
std::optional<WorktreeNote> worktree_note_read(const std::filesystem::path& gitdir);
/// The project's main folder when `folder` is one of our worktrees.
std::optional<std::filesystem::path> worktree_main_folder(const std::filesystem::path& folder);

/// HEAD's commit id, or why `project` can't have worktrees. Blocks.
Result<std::string> worktree_check_repo(const std::filesystem::path& project);
/// `<root>/<name>-<key>`; nothing is created.
Result<std::filesystem::path> worktree_project_dir(const std::filesystem::path& root,
                                                   const std::filesystem::path& project);
/// The folder-name part of the project's folder inside the root. Pure.
std::string worktree_folder_label(const std::filesystem::path& canonical_project);
/// The name error's text when `name` isn't a worktree's name. Pure.
std::optional<std::string> worktree_name_refusal(std::string_view name);

Result<std::vector<Worktree>> worktree_list(const std::filesystem::path& project);
Result<std::optional<Worktree>> worktree_find(const std::filesystem::path& project, std::string_view name);
/// task-1, task-2, …: the first not listed, not a folder in the root, not a branch.
Result<std::string> worktree_free_name(const std::filesystem::path& root, const std::filesystem::path& project);
/// Makes the worktree: on the branch tovrin/NAME (made from HEAD, or checked out
/// when it exists), or detached with the project's uncommitted files copied in.
Result<Worktree> worktree_create(const std::filesystem::path& root, const std::filesystem::path& project,
                                 std::string_view name, bool detach, WorktreeKind kind);
/// Removes the worktree with git (only a real folder beneath `root`, reached
/// without links), prunes git's records when that fails, and deletes its branch
/// while the branch still points at its base. Blocks.
Status worktree_remove(const std::filesystem::path& root, const Worktree& worktree);

// ---- the work in a worktree ----

/// Whether the worktree holds anything worth keeping (true when git can't tell).
bool worktree_has_work(const Worktree& worktree);
/// Snapshots `folder` into `store` through an index file of the folder's own.
Result<std::string> worktree_snapshot(const CheckpointStore& store, const std::filesystem::path& folder);

/// What a keep needs of a task's record.
struct WorktreeTask {
  std::string name;
  std::filesystem::path project;
  std::filesystem::path worktree;
  std::optional<std::string> start;  // the worktree's tree when the task began
};
/// The files the task changed in its worktree since it began (none when the folder is gone).
Result<std::vector<std::string>> worktree_changed_files(const WorktreeTask& task, const std::filesystem::path& stores);

struct KeepOutcome {
  bool kept = false;               // false: changed meanwhile, nothing written
  std::vector<std::string> paths;  // written or removed; or changed in the project meanwhile
  std::string tree;                // the worktree's snapshot, when kept
};
/// Lays the task's changes from its worktree into the project, unless the person
/// changed those files meanwhile (and `force` is off). Blocks.
Result<KeepOutcome> worktree_keep_changes(const WorktreeTask& task, const std::filesystem::path& stores, bool force);

}  // namespace tovrin::agent
