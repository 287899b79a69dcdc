// A task's checkpoints: the store, the undo and redo stacks, the trees around a
// turn's changes and while background commands run, and the operations the turn,
// undo and the review run on them. The turn owns all of it inside its state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/snapshots/reads.hpp"
#include "cli/agent/snapshots/store.hpp"
#include "cli/agent/turn/checkpoints_part.hpp"

namespace tovrin::agent {

struct TurnState;

/// Opens the task's store under `home`/code/snapshots for the project. When it
/// can't be opened the task keeps none, and the words for the person come back
/// ("no checkpoints for this task, so no undo: {why}") for the start to note in
/// its order. Blocking: call at task start.
std::optional<std::string> checkpoint_store_attach(TurnState& state, const std::filesystem::path& home);

// ---- the turn's side ----

/// Before a call that may change files: the turn's "before" tree when none is kept
/// yet, and one more on the change count.
Task<void> checkpoint_before_change(TurnState& state);

/// A snapshot of the project's files when the task keeps a store; nothing
/// without one or when the snapshot fails (the error is dropped).
Task<std::optional<std::string>> checkpoint_if_wanted(TurnState& state);

/// The paths that differ between two trees of the task's store, in git's
/// order; an error without a store or when git fails.
Task<Result<std::vector<std::string>>> checkpoint_paths_between(TurnState& state, std::string before,
                                                                std::string after);

/// A tree of the files now, or the change count without a store or a snapshot.
Task<FilesMark> turn_files_mark(TurnState& state);

/// The background checkpoint: when a watch tree is kept, compares the files with it
/// and makes what changed one of the task's changes (record, note); keeps the watch
/// while background commands run. The tree now, or nothing.
Task<std::optional<std::string>> checkpoint_background_changes(TurnState& state);

/// After the person put files back (an undo, a redo) while the watch is kept:
/// the watch moves to the files as they are now, so the next look gives the
/// background commands only what changed after the put-back. Callers catch the
/// background's changes first.
Task<void> checkpoint_watch_past_put_back(TurnState& state);

// ---- putting files back ----

/// What putting files back found: the paths changed on disk since `current`, and
/// the paths written back.
struct PathsPutBack {
  std::vector<std::string> changed;
  std::vector<std::string> written;
};
/// Lays the change from `current` to `target` over the project: unless files on disk
/// differ from `current` (and `force` is off), every path that differs between the
/// two trees is written as `target` holds it. Blocking.
Result<PathsPutBack> checkpoint_changed_paths(const CheckpointStore& store, const std::string& target,
                                              const std::string& current, bool force);

/// Puts the project's files back as they were before message `number` (from 1; 0
/// counts as 1). Records nothing.
Task<Result<std::vector<std::string>>> checkpoint_files_back(TurnState& state, std::size_t number);

/// Puts one path back as it was at `tree`, the start of one of the task's changes,
/// and keeps the put-back as a change of its own. The path and whether it changed.
Task<Result<std::pair<std::string, bool>>> checkpoint_restore(TurnState& state, std::string path, std::string tree,
                                                               std::string label);

// ---- undo and redo ----

/// An undo or redo that ran: the paths put back and the paths changed since (an
/// undo without `anyway` stops at those).
struct UndoResult {
  std::vector<std::string> restored;
  std::vector<std::string> changed_since;
};
/// Nothing to do, an error text, or the result.
using UndoAnswer = std::optional<std::variant<UndoResult, std::string>>;
Task<UndoAnswer> turn_undo(TurnState& state, bool anyway);
Task<UndoAnswer> turn_redo(TurnState& state);

}  // namespace tovrin::agent
