// What `forget` deletes: the kept conversations, tovrin code's tasks and their
// records, checkpoints, plans and index, the kept receipts and the key that
// sealed them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace tovrin::app {

struct ForgetCounts {
  std::uint64_t conversations = 0;
  std::uint64_t tasks = 0;
  std::uint64_t receipts = 0;
};

/// history, code/sessions, code/history, code/snapshots, code/index,
/// code/plans and code/tasks of the home folder, in that order.
std::array<std::filesystem::path, 7> forget_paths(const std::filesystem::path& home);
/// The .jsonl files of history/ and code/sessions/ and the kept receipts; a
/// folder that can't be read counts 0. Blocking.
ForgetCounts forget_counts(const std::filesystem::path& home);
/// Deletes, in order, stopping at the first failure ("deleting {path}"): the
/// history key (wiped first, as it lies in history/), the seven folders,
/// receipts.jsonl, and a key left beside the history folder. Gives the counts
/// taken before. Blocking.
Result<ForgetCounts> forget_all(const std::filesystem::path& home);

}  // namespace tovrin::app
