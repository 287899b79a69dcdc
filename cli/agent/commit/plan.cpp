// The commit of a task's files: planned from git's view of them, then made.
#include "cli/agent/commit/plan.hpp"

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/agent/commit/git.hpp"
#include "cli/agent/commit/words.hpp"

namespace tovrin::agent::commit {

Result<CommitPlan> task_commit_prepare(const std::filesystem::path& folder, std::string_view task_message,
                                       const std::vector<std::string>& changed, std::uint32_t steps,
                                       std::uint64_t cost, std::string_view model,
                                       const std::function<bool()>& stopped) {
  if (!git_in_folder(folder, {"rev-parse", "--is-inside-work-tree"}, stopped))
    return fail("this folder isn't a git repository: git init first, or commit by hand");
  CommitPlan plan;
  for (const std::string& path : changed) {
    Result<std::string> status = git_in_folder(folder, {"status", "--porcelain", "--", path}, stopped);
    if (!status) return std::unexpected(std::move(status).error());
    if (!trim_white_space(*status).empty()) plan.paths.push_back(path);
  }
  if (plan.paths.empty()) return fail("nothing of this task's is left to commit: its changes are committed, or undone");
  if (Result<std::string> branch = git_in_folder(folder, {"branch", "--show-current"}, stopped)) {
    const std::string_view b = trim_white_space(*branch);
    if (!b.empty()) plan.branch = std::string(b);
  }
  std::string files;
  for (const std::string& p : plan.paths) files += (files.empty() ? "- " : "\n- ") + p;
  const std::string short_name = model_short_name(model);
  plan.body = fmt::format("{0}\n\nMade with tovrin code: {1} {2}, {3} credits, {4}.\n\nAssisted-by: tovrin code ({4})",
                          files, steps, steps == 1 ? "step" : "steps", credits_three_places(cost), short_name);
  plan.subject = commit_message_build(task_message);
  return plan;
}

std::vector<std::string> task_commit_arguments(const CommitPlan& plan, std::string_view subject, bool hooks) {
  std::vector<std::string> args;
  if (!hooks) args = {"-c", "core.hooksPath=/dev/null"};
  for (const char* a : {"commit", "-q", "-m"}) args.emplace_back(a);
  args.emplace_back(subject);
  args.emplace_back("-m");
  args.push_back(plan.body);
  if (!hooks) args.emplace_back("--no-verify");
  args.emplace_back("--");
  args.insert(args.end(), plan.paths.begin(), plan.paths.end());
  return args;
}

Result<std::string> task_commit(const std::filesystem::path& folder, const CommitPlan& plan, std::string_view subject,
                                bool hooks, const std::function<bool()>& stopped) {
  std::vector<std::string> add = {"add", "-A", "--"};
  add.insert(add.end(), plan.paths.begin(), plan.paths.end());
  if (Result<std::string> added = git_in_folder(folder, add, stopped); !added) return std::unexpected(std::move(added).error());
  if (Result<std::string> made = git_in_folder(folder, task_commit_arguments(plan, subject, hooks), stopped); !made)
    return std::unexpected(std::move(made).error());
  Result<std::string> id = git_in_folder(folder, {"rev-parse", "--short", "HEAD"}, stopped);
  if (!id) return id;
  return std::string(trim_white_space(*id));
}

}  // namespace tovrin::agent::commit
