// Preparing and making the commit of a task's files: which of them still
// have changes, the branch, the subject and the body; then git add and git
// commit of those files only, with the person's hooks or without them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrin::agent::commit {

struct CommitPlan {
  std::vector<std::string> paths;  // the task's files that still have changes, in the order given
  std::string subject;
  std::string body;
  std::optional<std::string> branch;
};

/// The plan for the task's `changed` paths in `folder`: the error "this
/// folder isn't a git repository: …" or "nothing of this task's is left to
/// commit: …", or a git error. Blocks (git).
Result<CommitPlan> task_commit_prepare(const std::filesystem::path& folder, std::string_view task_message,
                                       const std::vector<std::string>& changed, std::uint32_t steps,
                                       std::uint64_t cost, std::string_view model,
                                       const std::function<bool()>& stopped = {});

/// The git arguments of the commit itself. Pure.
std::vector<std::string> task_commit_arguments(const CommitPlan& plan, std::string_view subject, bool hooks);

/// Adds and commits the plan's paths (nothing else of the index) with
/// `subject`; the person's hooks run only when `hooks`. The new commit's short
/// id, or git's error (what was added stays added). Blocks (git and the hooks).
Result<std::string> task_commit(const std::filesystem::path& folder, const CommitPlan& plan, std::string_view subject,
                                bool hooks, const std::function<bool()>& stopped = {});

}  // namespace tovrin::agent::commit
