// The work in a worktree: whether there is any, its snapshot, and laying it into the project.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/snapshots/reads.hpp"
#include "cli/agent/worktrees/worktrees.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;

bool worktree_has_work(const Worktree& w) {
  auto status = git_output(w.folder, {"status", "--porcelain=v1", "--untracked-files=normal"});
  auto head = git_output(w.folder, {"rev-parse", "HEAD"});
  if (!status || !head) return true;
  if (!status->empty()) return true;
  return trim_white_space(*head) != w.base;
}

Result<std::string> worktree_snapshot(const CheckpointStore& store, const fs::path& folder) {
  std::error_code ec;
  const fs::path made = fs::canonical(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("reading " + to_valid_utf8(folder.native())));
  CheckpointStore of_folder = store;
  of_folder.project = made;
  of_folder.index = store.store / ("index-" + checkpoint_store_key(to_valid_utf8(made.native())));
  return checkpoint_snapshot_tree(of_folder);
}

namespace {

bool worktree_folder_there(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec);
}

}  // namespace

Result<std::vector<std::string>> worktree_changed_files(const WorktreeTask& task, const fs::path& stores) {
  if (!worktree_folder_there(task.worktree)) return std::vector<std::string>{};
  if (!task.start) return fail("tovrin didn't record where its worktree began");
  const CheckpointStore store = TOVRIN_TRY(checkpoint_store_open(stores, task.project));
  const std::string tree = TOVRIN_TRY(worktree_snapshot(store, task.worktree));
  std::vector<std::string> out;
  for (CheckpointChangedFile& f : TOVRIN_TRY(checkpoint_changed_files(store, *task.start, tree)))
    out.push_back(std::move(f.path));
  return out;
}

Result<KeepOutcome> worktree_keep_changes(const WorktreeTask& task, const fs::path& stores, bool force) {
  if (!worktree_folder_there(task.worktree))
    return fail(fmt::format("{}'s worktree is gone, so there's nothing to keep", task.name));
  if (!task.start) return fail("tovrin didn't record where its worktree began");
  const CheckpointStore store = TOVRIN_TRY(checkpoint_store_open(stores, task.project));
  const std::string tree = TOVRIN_TRY(worktree_snapshot(store, task.worktree));
  PathsPutBack laid = TOVRIN_TRY(checkpoint_changed_paths(store, tree, *task.start, force));
  if (!laid.changed.empty() && !force) return KeepOutcome{false, std::move(laid.changed), ""};
  return KeepOutcome{true, std::move(laid.written), tree};
}

}  // namespace tovrin::agent
