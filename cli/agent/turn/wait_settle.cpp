// Settling a wait when the person's next message comes: the calls are answered
// as not run when the person wrote, and run now when the message is empty.
#include <algorithm>
#include <cassert>

#include "base/text.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/finish.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/turn/totals.hpp"
#include "cli/agent/turn/wait.hpp"
#include "cli/agent/turn/waiting.hpp"

namespace tovrin::agent {

namespace {

constexpr std::string_view kWroteInstead = "not run: the person didn't answer this, and wrote to you instead";

// The held cut note goes in after the calls' results; then the wait is over.
void close_wait(TurnState& state, const WaitingState& wait, std::string_view how) {
  if (wait.cut)
    turn_push_message(state, json::Json{{"role", "user"}, {"content", *wait.cut}, {"tovrin_part", "cut"}});
  state.wait.calls.reset();
  turn_record(state, "answered", json::Json{{"how", how}});
}

void answer_wrote_instead(TurnState& state, const WaitingState& wait) {
  for (const ToolCall& call : wait.calls)
    if (!message_tool_call_id(state, call.id))
      turn_add_message_entry(state, call, wait.step, std::string(kWroteInstead), "not run: you wrote instead");
  close_wait(state, wait, "a message");
}

// Puts the host's askers back on every road out of the carry-on: the task's
// own, and the one its tool runner shows the call cards through.
struct AskerBack {
  TurnState& state;
  AskCallback kept;
  ~AskerBack() {
    state.options.ask_callback = std::move(kept);
    if (state.tool_runner) state.tool_runner->card_answers_keep({});
  }
};

// What running the waiting calls again came to.
struct CarriedCalls {
  bool stopped_instead = false;       // the person stopped the task instead of answering
  bool waits_again = false;           // a call could not be answered now either, and waits anew
  std::optional<TaskOutcome> outcome;  // a result that ends the task
};

// Each waiting call that has no result yet runs again: a sprout call as helper
// jobs, any other through the task's tool runner, with the waiting step's text.
Task<CarriedCalls> run_waiting_calls(TurnState& state, const WaitingState& wait, std::shared_ptr<ModelClient> client,
                                     StopSignal stop, const std::shared_ptr<AnswerKeeper>& keeper) {
  CarriedCalls carried;
  bool first = true;
  std::uint32_t unreadable = 0;
  std::vector<std::string> kept_texts;
  SproutAnswers sprout_answers;
  for (std::size_t i = 0; i < wait.calls.size(); ++i) {
    const ToolCall& call = wait.calls[i];
    if (message_tool_call_id(state, call.id)) continue;
    ToolCallResult result;
    const bool ran = !carried.outcome;
    if (carried.outcome && sprout_answer_known(sprout_answers, call)) {
      // Its helpers already ran with the first sprout call: their report stands.
      result = co_await sprout_tool_call_future(state, call, wait.calls, client, stop, sprout_answers, wait.step);
    } else if (carried.outcome) {
      result = {std::string(kStoppedBeforeCall), "not run", std::nullopt};
    } else {
      if (sprout_tool_allowed(state, call)) {
        result = co_await sprout_tool_call_future(state, call, wait.calls, client, stop, sprout_answers, wait.step);
      } else {
        std::shared_ptr<ToolCallRunner> runner = state.tool_runner;
        assert(runner && "every host gives its task a tool runner");
        result = co_await runner->run_tool_call(state, call, wait.why, unreadable, kept_texts, stop, wait.step);
        ++state.change_count;  // a call that ran may have changed the project
      }
      const bool was_first = std::exchange(first, false);
      if (was_first && stop.stopped() && keeper && keeper->last() &&
          keeper->last()->kind == HostAnswer::Kind::Stop) {
        carried.stopped_instead = true;  // the wait stays for the next message
        co_return carried;
      }
      if (turn_clear_pending_name(state, call)) {
        // It waits again: the new wait holds it; the calls after it wait behind it.
        for (std::size_t j = i + 1; j < wait.calls.size(); ++j)
          if (!message_tool_call_id(state, wait.calls[j].id)) (void)waiting_call_later(state, wait.calls[j]);
        carried.outcome = result.outcome.value_or(TaskOutcome::needs_yes);
        carried.waits_again = true;
        co_return carried;
      }
    }
    co_await turn_after_result(state, call, result, ran);
    turn_add_message_entry(state, call, wait.step, result.text, result.label);
    if (!carried.outcome && result.outcome) carried.outcome = result.outcome;
  }
  co_return carried;
}

// A copy of the task's wait, so its calls can be gone through while the wait
// itself is replaced or closed.
std::optional<WaitingState> waiting_copy(const TurnState& state) { return state.wait.calls; }

Task<TaskOutcome> turn_wait_carry_on(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop) {
  const WaitingState wait = *waiting_copy(state);
  std::shared_ptr<AnswerKeeper> keeper;
  CarriedCalls carried;
  {
    AskerBack back{state, state.options.ask_callback};
    keeper = std::make_shared<AnswerKeeper>(back.kept);
    if (back.kept && *back.kept) state.options.ask_callback = AnswerKeeper::asker(keeper);
    // A waiting call run again asks on its card through the runner: that
    // answer is the person's too, and the keeper holds it.
    if (state.tool_runner) state.tool_runner->card_answers_keep([keeper](const HostAnswer& a) { keeper->remember(a); });
    carried = co_await run_waiting_calls(state, wait, client, stop, keeper);
  }
  // The turn ends here, with the one task_done every turn ends with.
  if (carried.stopped_instead) co_return turn_record_outcome(state, TaskOutcome::needs_yes);
  if (carried.waits_again) {
    // A call waits again: its "waiting" record replaced the old wait, which
    // hands on its held note; the finish ends the turn.
    if (wait.cut) (void)turn_waiting_note(state, *wait.cut);
  } else {
    close_wait(state, wait, "carried on");
  }
  TaskOutcome outcome;
  if (carried.outcome) {
    outcome = *carried.outcome;
  } else {
    state.steps_carried = wait.used;
    outcome = co_await turn_step_loop(state, client, stop);
  }
  co_return co_await turn_finish(state, client, outcome, stop);
}

}  // namespace

Task<std::optional<TaskOutcome>> turn_wait_settle(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  std::string message, StopSignal stop) {
  if (!state.wait.calls) co_return std::nullopt;
  if (trim_white_space(message).empty()) co_return co_await turn_wait_carry_on(state, std::move(client), std::move(stop));
  answer_wrote_instead(state, *state.wait.calls);
  co_return std::nullopt;
}

}  // namespace tovrin::agent
