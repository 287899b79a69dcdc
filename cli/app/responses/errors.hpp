// The Responses dialect's verdicts on error answers and on errors inside the
// stream, and the waits providers ask for (headers, "try again in …").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http_types.hpp"
#include "cli/agent/model.hpp"

namespace tovrin::app {

/// The longest wait a provider may ask for.
inline constexpr agent::Wait kMostProviderWait = std::chrono::seconds(60);

/// A wait of `seconds`, at least zero and at most kMostProviderWait (which is also what a NaN gives).
agent::Wait capped_provider_wait(double seconds);

enum class ResponsesVerdict { retry_later, drop_replays, without_summaries, without_reasoning, final };

struct ResponsesOutcome {
  ResponsesVerdict verdict = ResponsesVerdict::final;
  std::string words;
  std::optional<agent::Wait> delay;  // retry_later only
  bool operator==(const ResponsesOutcome&) const = default;
};

/// "retry-after-ms" (milliseconds), else "retry-after" (seconds): a finite,
/// non-negative decimal number in printable ASCII; at most 60 s. A date gives none.
std::optional<agent::Wait> responses_retry_after(const http::Headers& headers);

/// The wait in a message's "try again in 1m30s" (h, m, s, ms pairs), at most 60 s.
std::optional<agent::Wait> try_again_in_delay(std::string_view message);

/// The verdict on an answer with a status outside 200-399. `request_body` gives
/// the "model" named in the words.
ResponsesOutcome responses_error_outcome(int status, std::optional<agent::Wait> header_delay, std::string_view body,
                                         std::string_view label, const nlohmann::json& request_body);

/// The verdict on an error the stream reported ("error" or "response.failed").
ResponsesOutcome responses_stream_error_outcome(std::string_view code, std::string_view message,
                                                std::string_view label);

// ---- shared with the Messages dialect ----

/// A header value read as a number of `unit`s: printable ASCII and tabs only,
/// trimmed, a finite non-negative decimal number (fractions allowed); at most 60 s.
std::optional<agent::Wait> provider_wait_value(std::string_view value, agent::Wait unit);

/// The string at "error"."{key}" of a parsed error body, or null.
const std::string* error_body_string(const nlohmann::json& body, std::string_view key);

/// The first 300 bytes of an error body as UTF-8 (broken sequences replaced), trimmed.
std::string error_body_start(std::string_view body);

/// A wait in the step's words: "{n} ms" under a second, else "{n} s" (whole seconds).
std::string wait_words(agent::Wait wait);

/// The words both dialects give an error answer of the place `label` names;
/// `status` is as each dialect shows it, `message` the provider's own words.
/// "{label} says this key's rate limit was reached (429)"
std::string rate_limit_words(std::string_view label);
/// "{label} answered {status}: {message}"
std::string answered_words(std::string_view label, std::string_view status, std::string_view message);
/// "{label} won't let this key use {model} (403): {message}"
std::string forbidden_model_words(std::string_view label, std::string_view model, std::string_view message);
/// "{label} doesn't know the model {model} (404): choose another with /model ({message})"
std::string unknown_model_words(std::string_view label, std::string_view model, std::string_view message);
/// "the step is too large for {label} (413): {message}"
std::string step_too_large_words(std::string_view label, std::string_view message);
/// "{label} refused the step ({status}): {message}"
std::string refused_step_words(std::string_view label, std::string_view status, std::string_view message);
/// An error inside the stream: "{label} stopped partway ({code}): {message}"
std::string stopped_partway_words(std::string_view label, std::string_view code, std::string_view message);

}  // namespace tovrin::app

namespace tovrin::app {

struct ResponsesSwitches;

/// What the step does next after a verdict.
struct StepNext {
  enum class Kind { retry_later, send_again, fail };
  Kind kind = Kind::fail;
  std::string words;
  std::optional<agent::Wait> delay;   // retry_later
  std::optional<std::string> notice;  // send_again: the notice to send first, when there is one
  bool operator==(const StepNext&) const = default;
};

/// Carries out a Responses verdict on the step's switches: a one-time drop of
/// the replays (forgetting the session key's), of the summaries or of the
/// reasoning (also forgetting the replays) asks to send again at once; the same
/// drop a second time, and a final verdict, fail with the verdict's words.
StepNext responses_apply_outcome(const ResponsesOutcome& outcome, ResponsesSwitches& switches,
                                 std::string_view session_key, std::string_view label);

}  // namespace tovrin::app
