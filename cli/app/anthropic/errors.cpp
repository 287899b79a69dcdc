// Verdicts on the Messages API's error answers.
#include "cli/app/anthropic/errors.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/app/anthropic/replays.hpp"
#include "cli/app/anthropic/request.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/responses/errors.hpp"

namespace tovrin::app {

using tovrin::json::Json;

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<agent::Wait> anthropic_retry_after(const http::Headers& headers) {
  if (auto v = http::find_header(headers, "retry-after")) return provider_wait_value(*v, std::chrono::seconds(1));
  return std::nullopt;
}

AnthropicOutcome anthropic_error_outcome(int status, std::optional<agent::Wait> delay, std::string_view body,
                                         std::string_view label, const Json& request_body) {
  Json parsed;
  // The provider's words are read as JSON reads them: a key given twice keeps its later value.
  if (auto p = tovrin::json::parse_strict(body, tovrin::json::RepeatedKey::keep_last)) parsed = std::move(*p);
  const std::string* given_type = error_body_string(parsed, "type");
  const std::string type = given_type ? *given_type : std::string();
  const std::string* given = error_body_string(parsed, "message");
  const std::string message = given ? *given : error_body_start(body);
  std::string model;
  if (request_body.is_object())
    if (auto m = request_body.find("model"); m != request_body.end() && m->is_string()) model = m->get<std::string>();
  using V = AnthropicVerdict;
  auto final_words = [](std::string words) { return AnthropicOutcome{V::final, std::move(words), std::nullopt}; };
  auto retry = [&](std::string words) { return AnthropicOutcome{V::retry_later, std::move(words), delay}; };
  // A status filled into the words is its code and reason phrase ("502 Bad Gateway"); the
  // numbers written into the table's own words stay as they are.
  const std::string status_words = places::status_words(status);

  if (status == 429 || type == "rate_limit_error") return retry(rate_limit_words(label));
  if (status == 529 || type == "overloaded_error") return retry(fmt::format("{} is overloaded (529)", label));
  if (status == 500 || status == 502 || status == 503 || status == 504 || type == "api_error")
    return retry(answered_words(label, status_words, message));
  if (status == 401 || type == "authentication_error")
    return final_words(
        fmt::format("the key was refused: /connect anthropic to give another ({} answered 401: {})", label, message));
  if (status == 403 || type == "permission_error")
    return final_words(forbidden_model_words(label, model, message));
  if (status == 402 || type == "billing_error")
    return final_words(
        fmt::format("{} says the account behind this key has a billing problem (402): {}", label, message));
  if (status == 404 || type == "not_found_error")
    return final_words(unknown_model_words(label, model, message));
  if (status == 413 || type == "request_too_large")
    return final_words(step_too_large_words(label, message));
  if (has(message, "thinking") &&
      (has(message, "signature") || has(message, "Expected `thinking`") ||
       has(message, "bound to a different conversation")))
    return AnthropicOutcome{V::drop_replays, answered_words(label, status_words, message), std::nullopt};
  return final_words(refused_step_words(label, status_words, message));
}

AnthropicOutcome anthropic_stream_error_outcome(std::string_view type, std::string_view message,
                                                std::string_view label) {
  std::string words = stopped_partway_words(label, type, message);
  const bool retry = type == "api_error" || type == "overloaded_error" || type == "rate_limit_error";
  return AnthropicOutcome{retry ? AnthropicVerdict::retry_later : AnthropicVerdict::final, std::move(words),
                          std::nullopt};
}

bool anthropic_drop_turns_thinking_off(std::string_view words, std::string_view model) {
  return has(words, "Expected `thinking`") &&
         anthropic_thinking_kind(model).kind != AnthropicThinkingKind::adaptive_always;
}

std::string anthropic_drop_replays_notice(std::string_view label) {
  return fmt::format("{} didn't take back the thinking kept for this task; sending the step again without it", label);
}

}  // namespace tovrin::app

namespace tovrin::app {

StepNext anthropic_apply_outcome(const AnthropicOutcome& o, AnthropicStepMarks& marks, std::string_view session_key,
                                 std::string_view model, std::string_view label) {
  using K = StepNext::Kind;
  switch (o.verdict) {
    case AnthropicVerdict::retry_later:
      return StepNext{K::retry_later, o.words, o.delay, std::nullopt};
    case AnthropicVerdict::drop_replays:
      if (marks.replays_dropped) break;
      marks.replays_dropped = true;
      anthropic_replays_forget(session_key);
      marks.use_replays = false;
      if (anthropic_drop_turns_thinking_off(o.words, model)) marks.thinking_allowed = false;
      return StepNext{K::send_again, o.words, std::nullopt, anthropic_drop_replays_notice(label)};
    case AnthropicVerdict::final:
      break;
  }
  return StepNext{K::fail, o.words, std::nullopt, std::nullopt};
}

}  // namespace tovrin::app
