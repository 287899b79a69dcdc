// One model call of the step loop and the reading of its answer: the call with
// its retries, the person's stop while it runs or waits, the step's usage and
// cost, the learned token factor, the "reply" record, repaired calls and the
// answer's length limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The waits before the first, second and third retry of a busy place that
/// names no wait of its own.
inline constexpr std::array<std::chrono::seconds, 3> kRetrySchedule{std::chrono::seconds(5), std::chrono::seconds(20),
                                                                    std::chrono::seconds(40)};

/// "the step didn't finish: {words}; {rate-limited: }trying again in {seconds} s (esc stops)".
std::string step_retry_note(std::string_view words, std::uint64_t seconds, bool rate_limited);

/// One call of the client with the request, the person's stop passed on to it:
/// a stop while the answer streams ends the call as `stopped`, with the usage so far.
Task<StepResult> model_call_stoppable(std::shared_ptr<ModelClient> client, StepRequest request, StopSignal stop);

/// The step's call with its retries: a busy place is tried again after 5 s,
/// 20 s and 40 s, a rate-limited one after the wait it asked for, at most three
/// retries in all, each announced in an info note and raced with the stop. A
/// stop during a wait ends the retries: the last failure is the step's result.
struct CalledStep {
  StepResult result = std::unexpected(StepFailure{});
};
Task<CalledStep> turn_call_with_retries(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                        const StepRequest& request);

/// Books a step's usage: what it cost, its prices, and the last 20 steps' reads.
void turn_add_step_usage(TurnState& state, const StepUsage& usage);
/// Pays for step `step` of the task's own model jobs: books its usage and tells the
/// host the step's cost.
void turn_pay_step(TurnState& state, std::uint32_t step, const StepUsage& usage);

/// The text for the model and the note for the person about a `write` call cut
/// at the answer's length limit.
std::pair<std::string, std::string> turn_length_limit_note(const ToolCall& call, std::uint32_t answer_tokens);

/// What a step left for the loop: an outcome that ends it, or the answer's text,
/// its calls (already in the conversation when there are any) and a note for the model.
struct StepReading {
  std::optional<TaskOutcome> end;
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<std::string> cut_note;
};

/// Calls the model for step `step` and reads the answer, or ends the step with
/// the outcome of its failure (notes and records included).
Task<StepReading> turn_model_step(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                  const StepRequest& request, RequestSize size, std::uint32_t step);

/// How a step's answer ended, as the "step" record writes it: "Stop", "ToolCalls",
/// "Length" or "Other".
std::string step_finish_word(FinishReason finish);

}  // namespace tovrin::agent
