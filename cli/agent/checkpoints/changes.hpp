// The task's changes, whole and by turn, for the review: each checkpoint with the
// turn and message it belongs to, and the whole task from its first checkpoint to now.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/snapshots/patch.hpp"

namespace tovrin::agent {

/// What the record lines say of one checkpoint.
struct CheckpointTurn {
  bool has_turn = false;
  std::uint64_t turn = 0;
  std::string message;
  bool background = false;
};

struct ChangeSection {
  bool has_turn = false;
  std::uint64_t turn = 0;
  std::string message;
  std::string before;
  std::string after;
  std::vector<ReviewFile> files;  // each marked by how it stands now
  bool background = false;
};

/// The whole-task section first, then one per checkpoint in the task's order.
struct ChangeSections {
  std::vector<ChangeSection> sections;
  std::map<std::string, std::string> reviewed;  // path -> the content id it was marked reviewed at
};

/// The turn of each checkpoint by its "after" tree, from the task's record lines
/// in order: a message not joined to a running turn begins one, a rewind goes back.
std::map<std::string, CheckpointTurn> review_turns_by_checkpoint(const std::vector<json::Json>& records);

/// The whole task's section from the first checkpoint to `now` (the touched files
/// only), and every turn's files marked by how they stand at `now`. Blocking (git).
Status review_sections_finish(const CheckpointStore& store, ChangeSections& sections, const std::string& last_answer,
                              const std::string& now, std::map<std::string, std::string> reviewed);

/// The sections between the given checkpoints and the tree `now` gives, each
/// checkpoint's section with the turn `turns` gives for it (the list in the
/// checkpoints' order); both are asked for once the checkpoints' own changes are
/// read (the tree's error is the error given). Blocking (git).
Result<ChangeSections> review_sections_build(const CheckpointStore& store, const std::vector<CheckpointPair>& checkpoints,
                                             const std::function<std::vector<CheckpointTurn>()>& turns,
                                             const std::string& last_answer,
                                             const std::function<Result<std::string>()>& now,
                                             std::map<std::string, std::string> reviewed);
/// The sections between the given checkpoints and the tree `now` gives, asked
/// for once the turns' sections are read (its error is the error given).
/// Blocking (git).
Result<ChangeSections> review_sections_build(const CheckpointStore& store,
                                             const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                             const std::string& last_answer,
                                             const std::function<Result<std::string>()>& now,
                                             std::map<std::string, std::string> reviewed);
/// The sections between the given checkpoints and `now`. Blocking (git).
Result<ChangeSections> review_sections_build(const CheckpointStore& store,
                                             const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                             const std::string& last_answer, const std::string& now,
                                             std::map<std::string, std::string> reviewed);

/// The sections between the given checkpoints and a snapshot of now, taken on a
/// thread of its own while the checkpoints' changes are read on the caller's;
/// both end before it returns. Blocking (git).
Result<ChangeSections> review_sections_now(const CheckpointStore& store, const std::vector<CheckpointPair>& checkpoints,
                                           const std::function<std::vector<CheckpointTurn>()>& turns,
                                           const std::string& last_answer, std::map<std::string, std::string> reviewed);
/// The sections between the given checkpoints and a snapshot of now, taken on a
/// thread of its own while the turns' changes are read on the caller's; both end
/// before it returns. Blocking (git).
Result<ChangeSections> review_sections_now(const CheckpointStore& store,
                                           const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                           const std::string& last_answer, std::map<std::string, std::string> reviewed);

/// Nothing (no store, or no checkpoint to show), the sections, or the error of the
/// snapshot or a diff; the whole task's section carries the first paragraph of
/// the task's last answer, and the sections a copy of its reviewed marks. The
/// record file is read and git runs on the blocking pool.
Task<Result<std::optional<ChangeSections>>> review_changed_files(TurnState& state);

}  // namespace tovrin::agent
