// /keep in the worker.
#include "cli/session/worker/keep_background.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovrin::tui::rozadu {
namespace {

}  // namespace

std::string keep_outcome_words(const agent::KeepOutcome& outcome, const std::string& project) {
  if (!outcome.kept)
    return fmt::format("you changed {} in the project since it began, so nothing moved: /keep anyway lays its "
                       "version over yours",
                       fmt::join(outcome.paths, ", "));
  if (outcome.paths.empty()) return "nothing changed since it began, so nothing came into the project";
  if (outcome.paths.size() == 1) return fmt::format("kept: {} came into the project, {}", outcome.paths[0], project);
  return fmt::format("kept: {} files came into the project, {}: {}", outcome.paths.size(), project,
                     fmt::join(outcome.paths, ", "));
}

std::optional<BackgroundTaskFound> background_task_of_session(const BackgroundRecords& records,
                                                              const agent::TurnState& task) {
  if (!records.find) return std::nullopt;
  return records.find(task.task_id);
}

Task<void> keep_background_changes(agent::TurnState& task, const BackgroundRecords& records, bool anyway,
                                   const QueueSender<WorkerEvent>& events) {
  const std::optional<BackgroundTaskFound> found =
      co_await run_blocking([&] { return background_task_of_session(records, task); });
  if (!found) {
    worker_send_notice(events, "/keep is for a background task's changes, and this task works in the project itself");
    co_return;
  }
  if (!task.checkpoints.checkpoint_store) {
    worker_send_notice(events,
                "tovrin code keeps no copies of this task's files here, so its changes can't be laid into the project");
    co_return;
  }
  const std::filesystem::path stores = task.checkpoints.checkpoint_store->store.parent_path();
  auto kept = co_await run_blocking([&] { return agent::worktree_keep_changes(found->task, stores, anyway); });
  if (!kept) {
    worker_send_notice(events, "its changes weren't kept: " + kept.error().text(), true);
    co_return;
  }
  if (kept->kept && records.mark_kept) co_await run_blocking([&] { records.mark_kept(found->id, kept->tree); });
  worker_send_notice(events, keep_outcome_words(*kept, found->task.project.string()));
}

}  // namespace tovrin::tui::rozadu
