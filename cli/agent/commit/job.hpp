// Committing the task's files from the session: what /commit would do, shown
// first, and the commit job itself, which lets the project's verify skill
// check the work, asks on a card when that didn't pass or when files that
// decide what runs changed, and commits the task's files only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/commit/plan.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::commit {

/// The git hooks that run at a commit, in the order git runs them.
inline const std::vector<std::string> kCommitHooks = {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"};

/// The commit-time hooks present in `folder`: each hook's name and what it runs.
/// Blocks (git, which `stopped` ends).
std::vector<std::pair<std::string, std::string>> commit_hooks_found_at(const std::filesystem::path& folder,
                                                                       const std::function<bool()>& stopped = {});
/// The same for the task's project folder. Blocks.
std::vector<std::pair<std::string, std::string>> commit_hooks_found(const TurnState& state,
                                                                    const std::function<bool()>& stopped = {});

/// The task's changes: the calls (and the person's commands) that may have
/// changed the project's files, and one for each commit.
std::uint64_t task_change_count(const TurnState& state);

/// "verify" when the task has that skill, else "simplify" when it has that one, else none.
std::optional<std::string> verify_skill_name(const TurnState& state);
/// The same, except none when nothing changed since the skill last passed.
std::optional<std::string> verify_skill_for_commit(const TurnState& state);
/// "the {skill} skill didn't pass: {how}".
Error verify_failed_error(std::string_view skill, std::string_view how);

/// The plan for the task's changed files, with its last answer as the subject. Blocks.
Result<CommitPlan> commit_plan_for_task(const TurnState& state, const std::function<bool()>& stopped = {});

/// The paths of the files that decide what runs that changed since the task began. Blocks.
std::vector<std::string> commit_changed_run_files(const TurnState& state);

/// What /commit alone answers: the files, branch and message, the hooks that
/// would run as the person, and why it would ask first; or the planner's
/// error in its long form. Blocks (git).
std::string commit_preview_text(const TurnState& state);

/// How the commit job ended.
struct Committed {
  std::string id;
  std::optional<std::string> branch;
  std::size_t files = 0;
  bool hooks = false;
};
struct NotCommitted {};
using CommitResult = std::variant<Committed, NotCommitted, Error>;

/// The commit job: plans, verifies with the project's skill (a turn of the
/// task), asks on the task's card when it must, and commits with `subject`
/// (the plan's when none). Borrows the task for its run; `stop` ends a turn,
/// a question or git. Runs on the worker's task; git goes to the blocking pool.
Task<CommitResult> commit_job(TurnState& state, std::optional<std::string> subject, std::shared_ptr<ModelClient> client,
                              StopSignal stop);

/// The person's answer words for the job's end, as the session shows them,
/// and whether they tell of a failure. `hooks_now` are the commit-time hooks found after it.
std::pair<std::string, bool> commit_result_words(const CommitResult& result, const std::vector<std::string>& hooks_now);

}  // namespace tovrin::agent::commit
