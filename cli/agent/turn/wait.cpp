// Making a call wait for the person's answer, and putting the rest of its
// answer off behind it.
#include "cli/agent/turn/wait.hpp"

#include "base/text.hpp"

namespace tovrin::agent {

std::optional<WaitingCall> turn_waiting_call(const TurnState& state) {
  if (!state.wait.calls) return std::nullopt;
  return WaitingCall{state.wait.calls->tool, state.wait.calls->what, state.wait.calls->step};
}

std::string_view call_reason_words(std::string_view why) {
  const std::string_view reason = trim_white_space(why);
  return reason.empty() ? std::string_view("tovrin code gave no reason") : reason;
}

std::string waiting_what_text(std::string_view text, std::string_view why) {
  const std::string ending = "; " + std::string(call_reason_words(why));
  if (text.ends_with(ending)) text.remove_suffix(ending.size());
  return std::string(trim_white_space(text));
}

std::optional<ToolCallResult> turn_wait_answer_record(TurnState& state, const ToolCall& call, std::string_view why,
                                                      std::uint32_t step, std::string_view text) {
  if (!state.wait.allowed) return std::nullopt;
  WaitingState waiting;
  waiting.calls.push_back(call);
  waiting.why = std::string(why);
  waiting.tool = call.name;
  waiting.what = waiting_what_text(text, why);
  waiting.step = step;
  waiting.used = step > state.run_first_step ? step - state.run_first_step : 0;
  turn_record(state, "waiting",
              json::Json{{"call", to_json_value(call)},
                         {"why", waiting.why},
                         {"step", step},
                         {"tool", waiting.tool},
                         {"what", waiting.what},
                         {"used", waiting.used}});
  state.wait.calls = std::move(waiting);
  state.wait.call_id = call.id;
  return ToolCallResult{std::string(), std::string(kWaitsLine), TaskOutcome::needs_yes};
}

bool waiting_call_later(TurnState& state, const ToolCall& call) {
  if (!state.wait.calls) return false;
  state.wait.calls->calls.push_back(call);
  turn_record(state, "waiting", json::Json{{"later", to_json_value(call)}});
  return true;
}

bool turn_waiting_note(TurnState& state, std::string text) {
  if (!state.wait.calls) return false;
  turn_record(state, "waiting", json::Json{{"cut", text}});
  state.wait.calls->cut = std::move(text);
  return true;
}

bool turn_clear_pending_name(TurnState& state, const ToolCall& call) {
  if (!state.wait.call_id || *state.wait.call_id != call.id) return false;
  state.wait.call_id.reset();
  return true;
}

namespace {

// A coroutine of its own, so the frame keeps the keeper alive, not the lambda.
Task<HostAnswer> ask_and_keep(std::shared_ptr<AnswerKeeper> keeper, HostQuestion question) {
  AskCallback wrapped = keeper->wrapped();
  HostAnswer answer = co_await (*wrapped)(std::move(question));
  keeper->remember(answer);
  co_return answer;
}

}  // namespace

AskCallback AnswerKeeper::asker(const std::shared_ptr<AnswerKeeper>& keeper) {
  HostAsker ask = [keeper](HostQuestion question) { return ask_and_keep(keeper, std::move(question)); };
  return std::make_shared<const HostAsker>(std::move(ask));
}

void AnswerKeeper::remember(HostAnswer answer) {
  std::lock_guard guard(lock_);
  last_ = std::move(answer);
}

std::optional<HostAnswer> AnswerKeeper::last() const {
  std::lock_guard guard(lock_);
  return last_;
}

}  // namespace tovrin::agent
