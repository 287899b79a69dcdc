// The checks after a final answer, in their order.
#include "cli/agent/turn/final_checks.hpp"

#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/longtask/goal.hpp"
#include "cli/agent/longtask/tests_after_edits.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/turn/totals.hpp"

namespace tovrin::agent {
Task<std::optional<TaskOutcome>> turn_after_final_answer(TurnState& state, StopSignal stop) {
  if (std::optional<std::string> failed = co_await turn_run_tests_after_edits(state, stop)) {
    if (std::optional<TaskOutcome> circling = stuck_check_steps(state, *failed)) co_return circling;
    turn_push_message(state, json::Json{{"role", "user"}, {"content", std::move(*failed)}, {"tovrin_part", "tests"}});
    co_return std::nullopt;
  }
  if (stop.stopped()) {
    turn_emit(state, turn_note_info(kStoppedNote));
    co_return TaskOutcome::stopped;
  }
  const GoalVerdict goal = co_await goal_check_at_stop(state, stop);
  if (goal == GoalVerdict::message) co_return std::nullopt;
  if (goal == GoalVerdict::blocked) co_return TaskOutcome::blocked;
  if (goal == GoalVerdict::stopped) {
    (void)stop_task_for_hook(state);
    co_return TaskOutcome::stopped;
  }
  const std::string last = turn_last_assistant_text(state);
  const hooks::StopHooksVerdict verdict = co_await hooks::hook_stop_event(state, last);
  if (verdict == hooks::StopHooksVerdict::another_step) co_return std::nullopt;
  if (std::optional<TaskOutcome> stopped = stop_task_for_hook(state)) co_return stopped;
  co_return TaskOutcome::done;
}

}  // namespace tovrin::agent
