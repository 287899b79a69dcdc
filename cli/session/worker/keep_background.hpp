// /keep: a background task's changes, laid from its worktree into the project.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/worktrees/worktrees.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The background task whose record names a session, as keeping its work needs it.
struct BackgroundTaskFound {
  std::string id;  // the record's id
  agent::WorktreeTask task;
};

/// What the launcher gives /keep: the record of the background task of a
/// session (none when the session keeps no folder of task records, or none
/// names it), and the record's new start and kept time written back (its
/// failure is not reported). Both blocking; unset when there are no records.
struct BackgroundRecords {
  std::function<std::optional<BackgroundTaskFound>(std::string_view session)> find;
  std::function<void(std::string_view id, std::string_view start)> mark_kept;
};

/// The background task whose record's "session" is this task's session, from
/// the session's folder of task records; none without one. Blocking.
std::optional<BackgroundTaskFound> background_task_of_session(const BackgroundRecords& records,
                                                              const agent::TurnState& task);

/// The notice after a keep: what came into `project`. Pure.
std::string keep_outcome_words(const agent::KeepOutcome& outcome, const std::string& project);

/// /keep (and /keep anyway): one notice, the files moved only when the person
/// changed none of them meanwhile or said anyway. Git and files run on the
/// blocking pool.
Task<void> keep_background_changes(agent::TurnState& task, const BackgroundRecords& records, bool anyway,
                                   const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
