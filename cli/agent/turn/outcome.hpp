// How a task's turn ended: the closed set of outcomes with their record keys,
// exit statuses and words, and the one place that reports an ending twice
// (the "task_done" record line and the `task_done` event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent {

class RecordFile;

/// How a turn ended. The order is fixed: it indexes every table of keys,
/// statuses and words.
enum class TaskOutcome : std::uint8_t { done, budget, needs_yes, limit, refused, error, stopped, blocked };

inline constexpr std::size_t kTaskOutcomeCount = 8;

/// The word kept in records and task files: "done", "budget", "needs_yes",
/// "limit", "refused", "error", "stopped", "blocked".
std::string_view task_outcome_key(TaskOutcome outcome);
/// The exit status of a run without a screen: 0, 2, 3, 4, 5, 1, 130, 6.
std::int32_t task_outcome_exit(TaskOutcome outcome);
/// The words of task views: "done", "out of budget", "it needed your yes", …
std::string_view task_outcome_view_words(TaskOutcome outcome);
/// The words of a verify line: "the task's budget ran out", …; empty for done
/// (the run's own output decides).
std::string_view outcome_verify_words(TaskOutcome outcome);
/// The member whose key is exactly `key` (case and all), or nothing.
std::optional<TaskOutcome> task_outcome_from_key(std::string_view key);
/// The task-view words of a stored key; "ended" for a key it doesn't know
/// (the empty one included).
std::string_view task_outcome_words(std::string_view key);

/// The fields of a "task_done" record: "outcome", "steps", "spent" and
/// "changed" (the paths sorted; an empty list when nothing changed).
json::Json task_done_record_fields(TaskOutcome outcome, std::uint32_t steps, std::uint64_t spent,
                                   std::vector<std::string> changed);

/// The `task_done` event: the answer (empty when the turn gave none), the
/// outcome's key, the steps, the spent micro-credits, the changed paths
/// (sorted) and the outcome's exit status.
events::TaskDone task_done_event(TaskOutcome outcome, std::string answer, std::uint32_t steps,
                                 std::uint64_t spent, std::vector<std::string> changed);

}  // namespace tovrin::agent
