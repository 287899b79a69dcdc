// The aside's step beside the task, and keeping its answer.
#include "cli/agent/aside/aside.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent {
namespace {

constexpr std::uint32_t kAsideTokens = 2048;

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// Made outside the coroutine: g++ 12 miscompiles some braced lists in one.
void aside_record(TurnState& state, std::uint32_t n, std::uint32_t step, const std::string& question,
                  const std::string& answer, const StepUsage& usage) {
  turn_record(state, "aside",
              json::Json{{"n", n},
                         {"step", step},
                         {"question", question},
                         {"answer", answer},
                         {"cost", to_json_value(usage)}});
}

}  // namespace

StepRequest aside_request(const TurnState& state, std::string_view question, std::uint64_t credits_left,
                          const PinnedRead& pinned) {
  StepRequest request = shaped_build_messages(state, credits_left, pinned);
  request.tools.clear();
  request.max_tokens = kAsideTokens;
  request.reasoning_effort = "low";
  request.messages.push_back(
      json::Json{{"role", "user"}, {"content", std::string(kAsideLead) + std::string(trim_white_space(question))}});
  return request;
}

Task<std::variant<PendingAside, std::string>> aside_job(TurnState& state, std::shared_ptr<ModelClient> client,
                                                        std::string question_in, StopSignal stop) {
  using Out = std::variant<PendingAside, std::string>;
  const std::string question(trim_white_space(question_in));
  if (question.empty()) co_return Out(std::string("/aside QUESTION asks a question on the side of the task"));
  if (state.yours.empty())
    co_return Out(std::string("an aside is a question beside the task, and it has no message yet: send your first "
                              "message, and ask on the side after"));
  const std::uint64_t left = turn_credits_left(state);
  const PinnedRead pinned = co_await shaped_pinned_read(state);
  StepRequest request = aside_request(state, question, left, pinned);
  const std::uint64_t ceiling =
      saturating_sum(saturating_product(turn_request_size(state, request).estimate, state.step_prices.first),
                     saturating_product(kAsideTokens, state.step_prices.second));
  if (ceiling > left)
    co_return Out(fmt::format("the aside may cost up to {} credits, and {} are left of the budget: /budget N raises it",
                              format_micro_credits(ceiling), format_micro_credits(left)));
  const std::uint32_t step = ++state.steps;
  turn_emit(state, events::StepStarted{step, left});
  StepResult result = co_await model_call_stoppable(client, std::move(request), stop);
  if (!result) {
    // What came back of an answer stopped or ended by the budget is paid for.
    if (result.error().usage) {
      turn_pay_step(state, step, *result.error().usage);
    }
    if (result.error().kind == StepFailureKind::stopped)
      co_return Out(std::string("you stopped the aside; what was written is paid for"));
    co_return Out("the aside didn't come back: " + result.error().words);
  }
  turn_pay_step(state, step, result->usage);
  const std::uint32_t n = ++state.kept.asides;
  const std::string answer(trim_white_space(result->text));
  aside_record(state, n, step, question, answer, result->usage);
  if (answer.empty()) co_return Out(std::string("the aside came back with no answer; it's paid for, as a step is"));
  PendingAside aside{n, question, answer, result->usage.micro_credits, step};
  state.kept.pending_aside = aside;
  co_return Out(std::move(aside));
}

std::variant<PendingAside, std::string> aside_keep(TurnState& state) {
  using Out = std::variant<PendingAside, std::string>;
  std::optional<PendingAside> taken = std::exchange(state.kept.pending_aside, std::nullopt);
  if (!taken) return Out(std::string("there's no aside to keep: /aside QUESTION asks one"));
  const std::string text = aside_kept_text(*taken);
  state.note = state.note ? *state.note + "\n" + text : text;
  turn_record(state, "aside_kept", json::Json{{"n", taken->n}});
  return Out(std::move(*taken));
}

}  // namespace tovrin::agent
