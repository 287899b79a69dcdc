// The task's changes for the review: gathered between turns and sent to the
// screen, and the review's requests carried out: a reviewed mark kept with the
// task, a file put back as it was.
#pragma once

#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "cli/agent/checkpoints/changes.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The sections of the task's changes as the review shows them. Pure.
review::ReviewData review_data_of(agent::ChangeSections sections);

/// /diff, and again after a put-back: the review's data, or the notice that
/// nothing changed, or the failure notice. Git runs on the blocking pool.
Task<void> changes_view_send(agent::TurnState& task, const QueueSender<WorkerEvent>& events);

/// A mark set (with the content id as `now`) or taken off, kept with the task
/// and written as a "reviewed" record when the task keeps records.
void review_mark(agent::TurnState& task, const std::string& path, const std::optional<std::string>& now);

/// The review's ReviewAct request: a mark, or a put-back with its notice and
/// the review's data again.
Task<void> review_action_run(agent::TurnState& task, SessionCommand command, const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
