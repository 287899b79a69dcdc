// The end of a turn as the task's totals tell it.
#include "cli/agent/turn/totals.hpp"

#include <set>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

std::vector<std::string> turn_changed_files(const TurnState& state) {
  std::set<std::string> all = state.changed_files;
  for (const CommandChanges& c : state.command_changes) all.insert(c.changed.begin(), c.changed.end());
  return std::vector<std::string>(all.begin(), all.end());
}

std::string turn_last_assistant_text(const TurnState& state) {
  if (state.messages.empty()) return {};
  const json::Json& last = state.messages.back();
  const std::string* role = last.is_object() ? json::string_at(last, "role") : nullptr;
  const std::string* content = role && *role == "assistant" ? json::string_at(last, "content") : nullptr;
  return content ? *content : std::string();
}

std::string turn_final_answer(TurnState& state) {
  if (state.checked_answer) {
    std::string answer = std::move(*state.checked_answer);
    state.checked_answer.reset();
    return answer;
  }
  return turn_last_assistant_text(state);
}

std::string task_last_answer_first_paragraph(const TurnState& state) {
  // The answers to a verification turn are about the check, not the work:
  // the subject comes from the last answer before it.
  const std::string verify_lead = "Before this commit, use the project's `";
  const std::string* answer = nullptr;
  for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it) {
    const std::string* role = json::string_at(*it, "role");
    const std::string* content = json::string_at(*it, "content");
    if (!role || !content) continue;
    if (*role == "user") {
      if (content->starts_with(verify_lead)) answer = nullptr;
      else if (answer) break;
      continue;
    }
    if (*role == "assistant" && !answer && !trim_white_space(*content).empty()) answer = content;
  }
  if (!answer) return "";
  const std::size_t cut = answer->find("\n\n");
  return cut == std::string::npos ? *answer : answer->substr(0, cut);
}

TaskOutcome turn_outcome_report(TurnState& state, TaskOutcome outcome, std::string answer) {
  std::vector<std::string> changed = turn_changed_files(state);
  turn_record(state, "task_done", task_done_record_fields(outcome, state.steps, state.spent_micro_credits, changed));
  turn_emit(state, Event(task_done_event(outcome, std::move(answer), state.steps, state.spent_micro_credits,
                                         std::move(changed))));
  return outcome;
}

TaskOutcome turn_record_outcome(TurnState& state, TaskOutcome outcome) { return turn_outcome_report(state, outcome, {}); }

TaskOutcome turn_outcome_close(TurnState& state, TaskOutcome outcome) {
  return turn_outcome_report(state, outcome, turn_final_answer(state));
}

void turn_mark_waiting_start(TurnState& state) {
  if (state.options.ask_callback) state.waiting_since = std::chrono::steady_clock::now();
}

}  // namespace tovrin::agent
