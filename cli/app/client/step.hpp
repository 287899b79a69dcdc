// One model step: the chat-shaped body every place starts from, scrubbing it on
// the way out, the attempt loop that speaks the OpenAI Responses or Anthropic
// Messages dialect to a direct place (sending, reading the stream, judging error
// answers, waiting and retrying), and the failure kinds the agent's turn acts on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/model_watch.hpp"
#include "cli/app/client/usage.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::app {

/// How many times one step retries a busy place, and the waits it uses when the
/// place names none.
inline constexpr int kStepRetries = 3;

/// Waits before a retry. The step races it against the model-change watch; tests
/// give one that does not really wait.
using StepSleep = std::function<Task<void>(agent::Wait)>;
/// Sleeps on the caller's executor.
StepSleep step_sleep_real();

/// The body every step starts from: "model", "stream", "messages", "tools",
/// "max_tokens", "reasoning_effort" and "stream_options" with include_usage.
nlohmann::json step_chat_body(std::string_view model, const agent::StepRequest& request);

/// The same body with `messages` (each as it is sent, in order) in place of the request's.
nlohmann::json step_chat_body_with(std::string_view model, const agent::StepRequest& request,
                                   const std::vector<const nlohmann::json*>& messages);
/// The same body without its "messages" and "tools", for a caller that writes them.
nlohmann::json step_chat_body_rest(std::string_view model, const agent::StepRequest& request);

/// Replaces secrets and personal data in a chat body's messages by placeholders
/// (contents, their parts' texts, reasoning and tool-call arguments), recording
/// each in the scrubber. Other values stay as they are.
void scrub_chat_messages(Scrubber& scrubber, nlohmann::json& body);
/// The same for one message.
void scrub_chat_message(Scrubber& scrubber, nlohmann::json& message);

/// Whether a session key marks a helper's step: its part after the last "."
/// begins with "sprout".
bool step_for_helper(std::string_view session_key);

/// The failure a route error becomes, by its status (402 no credits; 403 and 451
/// refused; 429 and 502-504 busy, or busy_for with the wait; none: no credits when
/// the words say "not enough credits"; anything else other).
agent::StepFailure step_route_failure(std::string message, std::optional<std::uint16_t> status,
                                      std::optional<agent::Wait> retry_after);

/// The wait of retry number `retry` (1 to 3): the place's delay, else 2 s, 5 s
/// and 10 s; never more than 60 s.
agent::Wait step_retry_wait(std::optional<agent::Wait> delay, int retry);
/// "{words}; trying again in {wait} ({retry} of 3)".
std::string step_retry_notice(std::string_view words, agent::Wait wait, int retry);

/// A direct place's catalog prices as the cost rule takes them.
std::optional<PlacePrices> direct_place_prices(const places::DirectPlace& place);

/// What the step needs besides the place: where the stop signal stands and how
/// it waits before retries.
struct StepRun {
  agent::ModelWatch stop;
  std::uint64_t seen = 0;  // the watch version when the step began: any later change stops it
  StepSleep sleep;
};

/// Whether the step has been stopped, or the model changed, since it began.
bool step_stopped(const StepRun& run);

/// The task's result, or the error "stopped" once the step is stopped (the task
/// is then cancelled).
template <class T>
Task<Result<T>> step_race_stop(Task<Result<T>> task, const StepRun& run) {
  Error on_stop("stopped");
  Task<void> alarm = run.stop.changed_since(run.seen);
  co_return co_await race_with(std::move(task), std::move(alarm), std::move(on_stop));
}

/// One step at a direct place whose dialect is Responses or Messages, from the
/// (already scrubbed) chat-shaped body: every attempt, verdict, notice and wait.
/// The answer's usage carries the place's label and its cost on the place's
/// prices; restoring hidden values is the caller's.
Task<agent::StepResult> dialect_step(std::shared_ptr<const places::DirectPlace> place, nlohmann::json chat_body,
                                     agent::StepRequest request, StepRun run);

/// A finished answer's text, reasoning and call arguments with the hidden values
/// put back.
void step_answer_restore(const Scrubber& scrubber, agent::StepAnswer& answer);

}  // namespace tovrin::app
