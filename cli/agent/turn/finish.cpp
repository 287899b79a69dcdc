// The end of every turn.
#include "cli/agent/turn/finish.hpp"

#include "cli/agent/run/background.hpp"
#include "cli/agent/turn/memory_turn.hpp"
#include "cli/agent/turn/person_message.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/totals.hpp"
#include "cli/agent/turn/waiting.hpp"

namespace tovrin::agent {

bool turn_made_tool_call(const TurnState& state) {
  const std::size_t from = state.marks.empty() ? 0 : state.marks.back().at;
  for (std::size_t i = from; i < state.messages.size(); ++i) {
    const json::Json& m = state.messages[i];
    if (!m.is_object() || m.value("role", "") != "assistant") continue;
    const auto calls = m.find("tool_calls");
    if (calls != m.end() && calls->is_array() && !calls->empty()) return true;
  }
  return false;
}

Task<void> turn_end_background_commands(TurnState& state) {
  std::shared_ptr<BackgroundCommandSet> table = state.background;
  if (!table || background_tasks_snapshot(*table).empty()) co_return;
  co_await background_command_finish(table, EndReason::TaskEnded);
  if (background_tasks_snapshot(*table).empty()) co_return;
  // Still running after the wait: their process groups are killed.
  auto kill_rest = [table] { table->background_stop_all(); };
  co_await run_blocking(kill_rest);
}

Task<TaskOutcome> turn_finish(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                              StopSignal stop) {
  const bool nobody_next = !state.options.ask_callback && !state.options.kept_open;
  // The second look decides itself whether this turn gets one.
  if (std::optional<TaskOutcome> again = co_await turn_second_look(state, client, outcome, stop)) outcome = *again;
  outcome = co_await turn_answer_check(state, client, outcome, stop);
  if (outcome == TaskOutcome::stopped || nobody_next) co_await turn_end_background_commands(state);
  (void)co_await turn_notify_waiting(state);
  turn_flush_results(state);
  turn_mark_waiting_start(state);
  if (nobody_next) co_await turn_session_close(state);
  co_await turn_checkpoint_after(state);
  std::string answer = turn_final_answer(state);
  co_await run_blocking([&state] { turn_tests_after_edit(state); });
  co_await turn_skills_after(state, client, outcome, stop);
  co_await run_blocking([&state] { turn_sandbox_files(state); });
  co_await plan_write_file(state, outcome, answer);
  co_return turn_outcome_report(state, outcome, std::move(answer));
}

}  // namespace tovrin::agent
