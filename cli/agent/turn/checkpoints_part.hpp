// The checkpoints' part of a task's state: what the task keeps of its
// checkpoints, and the two checkpoints every turn takes. The operations are
// cli/agent/checkpoints' (task.hpp), which defines these two as well.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/snapshots/store.hpp"

namespace tovrin::agent {

struct TurnState;

/// One of the task's changes: the tree before it and the tree that holds it.
struct CheckpointPair {
  std::string before;
  std::string after;
  bool operator==(const CheckpointPair&) const = default;
};

/// What the task keeps of its checkpoints.
struct TaskCheckpoints {
  std::optional<CheckpointStore> checkpoint_store;  // none: the task keeps no checkpoints
  std::vector<CheckpointPair> undo_stack;     // the task's changes, oldest first
  std::vector<CheckpointPair> redo_stack;     // undone changes, the latest undone last
  std::optional<std::string> turn_before_tree;
  std::optional<std::string> pending_tree;    // the files as the agent last answered, while background commands ran
  std::set<std::string> background_checkpoints;     // "after" trees of changes background commands made
  std::map<std::string, std::string> put_backs;  // "after" tree of a put-back -> the path put back
  std::uint64_t change_count = 0;             // actions that may have changed the project's files
  std::vector<std::vector<std::string>> note_ids;       // in step with the undo stack, with memories on
  std::vector<std::vector<std::string>> redo_note_ids;  // in step with the redo stack
  std::optional<std::string> message_tree;    // the files before the person's current message
};

/// A tree of the files now, or the change count without a store or a snapshot.
using FilesMark = std::variant<std::string, std::uint64_t>;

// ---- the turn's side ----

/// At a turn's start: empties the redo stack, takes the background checkpoint, keeps
/// the turn's "before" tree while background commands run, and the message's tree.
Task<void> turn_checkpoint_make(TurnState& state);
/// At the finish: the turn's checkpoint, then the snapshot kept while background
/// commands still run.
Task<void> turn_checkpoint_after(TurnState& state);
/// The files as the agent answered, kept while background commands still run
/// (and none is kept yet), so the next turn can tell what they changed.
Task<void> turn_checkpoint_snapshot(TurnState& state);

}  // namespace tovrin::agent
