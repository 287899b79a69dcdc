// The finish's check of the final answer against the task's answer schema:
// one more try for an answer that doesn't match, then the task fails.
#include <fmt/format.h>

#include "cli/agent/schema/answer_schema.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/totals.hpp"

namespace tovrin::agent {
std::optional<json::Json> turn_answer_schema(const TurnState& state) {
  if (!state.options.answer_schema) return std::nullopt;
  return state.options.answer_schema->schema;
}

Task<TaskOutcome> turn_answer_check(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                                    StopSignal stop) {
  const std::shared_ptr<const AnswerSchema> schema = state.options.answer_schema;
  if (!schema) co_return outcome;
  for (std::uint32_t attempt = 1; outcome == TaskOutcome::done; ++attempt) {
    AnswerCheck check = answer_schema_check(*schema, turn_last_assistant_text(state));
    const bool matches = check.matches();
    turn_emit(state, events::AnswerChecked{schema->name, attempt, matches, check.problems});
    turn_record(state, "answer_checked",
                json::Json{{"file", schema->name}, {"attempt", attempt}, {"matches", matches}, {"problems", check.problems}});
    if (matches) {
      state.checked_answer = std::move(check.json);
      break;
    }
    if (attempt >= 2) {
      turn_emit(state, turn_note_error(fmt::format("the final answer doesn't match {}, asked for once more: {}",
                                                   schema->name, tools::join(check.problems, "; "))));
      co_return TaskOutcome::error;
    }
    turn_push_message(state, json::Json{{"role", "user"},
                                        {"content", answer_schema_retry_text(check.problems)},
                                        {"tovrin_part", "schema"}});
    turn_emit(state, turn_note_info(fmt::format("the final answer doesn't match {}: asking for it once more", schema->name)));
    outcome = co_await turn_step_loop(state, client, stop);
  }
  co_return outcome;
}

}  // namespace tovrin::agent
