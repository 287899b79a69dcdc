// Verdicts on the Responses API's error answers and provider-asked waits.
#include "cli/app/responses/errors.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/http_types.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/responses/request.hpp"

namespace tovrin::app {

using tovrin::json::Json;

namespace {

/// Digits with at most one ".", at least one digit; nothing else.
std::optional<double> plain_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double whole = 0;
  double scale = 0;  // 0 before the point, then 0.1, 0.01, …
  bool digits = false;
  for (char c : s) {
    if (c == '.') {
      if (scale != 0) return std::nullopt;
      scale = 1;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits = true;
    if (scale == 0) {
      whole = whole * 10 + (c - '0');
    } else {
      scale /= 10;
      whole += (c - '0') * scale;
    }
  }
  if (!digits) return std::nullopt;
  return whole;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

ResponsesOutcome outcome(ResponsesVerdict v, std::string words) {
  return ResponsesOutcome{.verdict = v, .words = std::move(words), .delay = std::nullopt};
}

}  // namespace

agent::Wait capped_provider_wait(double seconds) {
  if (!(seconds < 60.0)) return kMostProviderWait;
  if (seconds <= 0) return agent::Wait::zero();
  return agent::Wait(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::optional<agent::Wait> provider_wait_value(std::string_view value, agent::Wait unit) {
  if (!http::visible_header_value(value)) return std::nullopt;
  std::string_view t = trim_white_space(value);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const auto number = plain_decimal(t);
  if (!number || (negative && *number != 0)) return std::nullopt;
  const double seconds = *number * std::chrono::duration<double>(unit).count();
  return capped_provider_wait(seconds);
}

std::optional<agent::Wait> responses_retry_after(const http::Headers& headers) {
  if (auto ms = http::find_header(headers, "retry-after-ms"))
    if (auto w = provider_wait_value(*ms, std::chrono::milliseconds(1))) return w;
  if (auto s = http::find_header(headers, "retry-after"))
    if (auto w = provider_wait_value(*s, std::chrono::seconds(1))) return w;
  return std::nullopt;
}

std::optional<agent::Wait> try_again_in_delay(std::string_view message) {
  constexpr std::string_view kPhrase = "try again in ";
  const auto at = message.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kPhrase.size());
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  double seconds = 0;
  bool pairs = false;
  while (true) {
    std::size_t n = 0;
    while (n < rest.size() && (is_digit(rest[n]) || rest[n] == '.')) ++n;
    if (n == 0) {
      if (!pairs) return std::nullopt;
      break;
    }
    const auto number = plain_decimal(rest.substr(0, n));
    if (!number) return std::nullopt;
    rest.remove_prefix(n);
    if (rest.empty()) {
      if (!pairs) return std::nullopt;
      break;  // a number at the very end after a whole pair is ignored
    }
    const char unit = rest.front();
    rest.remove_prefix(1);
    if (unit == 'h') {
      seconds += *number * 3600;
    } else if (unit == 's') {
      seconds += *number;
    } else if (unit == 'm' && !rest.empty() && rest.front() == 's') {
      rest.remove_prefix(1);
      seconds += *number / 1000;
    } else if (unit == 'm') {
      seconds += *number * 60;
    } else {
      return std::nullopt;
    }
    pairs = true;
    if (rest.empty() || !is_digit(rest.front())) break;
  }
  return capped_provider_wait(seconds);
}

const std::string* error_body_string(const Json& body, std::string_view key) {
  const Json* e = tovrin::json::member_at(body, "error");
  return e ? tovrin::json::string_at(*e, key) : nullptr;
}

std::string error_body_start(std::string_view body) {
  const std::string text = to_valid_utf8(body.substr(0, std::min<std::size_t>(body.size(), 300)));
  return std::string(trim_white_space(text));
}

std::string wait_words(agent::Wait wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

std::string rate_limit_words(std::string_view label) {
  return fmt::format("{} says this key's rate limit was reached (429)", label);
}

std::string answered_words(std::string_view label, std::string_view status, std::string_view message) {
  return fmt::format("{} answered {}: {}", label, status, message);
}

std::string forbidden_model_words(std::string_view label, std::string_view model, std::string_view message) {
  return fmt::format("{} won't let this key use {} (403): {}", label, model, message);
}

std::string unknown_model_words(std::string_view label, std::string_view model, std::string_view message) {
  return fmt::format("{} doesn't know the model {} (404): choose another with /model ({})", label, model, message);
}

std::string step_too_large_words(std::string_view label, std::string_view message) {
  return fmt::format("the step is too large for {} (413): {}", label, message);
}

std::string refused_step_words(std::string_view label, std::string_view status, std::string_view message) {
  return fmt::format("{} refused the step ({}): {}", label, status, message);
}

std::string stopped_partway_words(std::string_view label, std::string_view code, std::string_view message) {
  return fmt::format("{} stopped partway ({}): {}", label, code, message);
}

ResponsesOutcome responses_error_outcome(int status, std::optional<agent::Wait> header_delay, std::string_view body,
                                         std::string_view label, const Json& request_body) {
  Json parsed;
  // The provider's words are read as JSON reads them: a key given twice keeps its later value.
  if (auto p = tovrin::json::parse_strict(body, tovrin::json::RepeatedKey::keep_last)) parsed = std::move(*p);
  auto get = [&](std::string_view key) {
    const std::string* s = error_body_string(parsed, key);
    return s ? *s : std::string();
  };
  const std::string code = get("code");
  const std::string type = get("type");
  const std::string param = get("param");
  const std::string* given = error_body_string(parsed, "message");
  const std::string message = given ? *given : error_body_start(body);
  const std::string low = ascii_lower(message);
  std::string model;
  if (request_body.is_object())
    if (auto m = request_body.find("model"); m != request_body.end() && m->is_string()) model = m->get<std::string>();
  using V = ResponsesVerdict;

  if (code == "insufficient_quota")
    return outcome(V::final,
                   fmt::format("{} says the account behind this key has no credit left ({}): {}", label, status, message));
  std::optional<ResponsesOutcome> retry;
  if (status == 429 || code == "rate_limit_exceeded") {
    retry = outcome(V::retry_later, rate_limit_words(label));
  } else if (status == 500 || status == 502 || status == 503 || status == 504 || code == "server_error" ||
             code == "server_is_overloaded") {
    retry = outcome(V::retry_later, answered_words(label, std::to_string(status), message));
  }
  if (retry) {
    retry->delay = header_delay ? header_delay : try_again_in_delay(message);
    return *retry;
  }
  if (status == 401 || code == "invalid_api_key") {
    if (label == "OpenAI")
      return outcome(V::final, fmt::format("the key was refused: /connect openai to give another ({} answered 401: {})",
                                           label, message));
    return outcome(V::final, fmt::format("the key was refused: {} answered 401: {}", label, message));
  }
  if (status == 403)
    return outcome(V::final, forbidden_model_words(label, model, message));
  if (status == 404 || code == "model_not_found")
    return outcome(V::final, unknown_model_words(label, model, message));
  if (code == "context_length_exceeded")
    return outcome(V::final, fmt::format("the conversation is too long for {}'s window ({}): /compact, or a model with "
                                         "a longer window",
                                         model, status));
  if (status == 413) return outcome(V::final, step_too_large_words(label, message));
  const std::string answered = answered_words(label, std::to_string(status), message);
  if (param == "reasoning.summary" || has(low, "reasoning summar") || has(low, "reasoning.summary"))
    return outcome(V::without_summaries, answered);
  if (type == "invalid_request_error" &&
      (has(low, "encrypted_content") || has(low, "could not be verified") || has(low, "decrypt") ||
       (has(low, "item") &&
        (has(low, "not found") || has(low, "required following item") || has(low, "without its required")))))
    return outcome(V::drop_replays, answered);
  if (param.starts_with("reasoning") || param == "include" || has(low, "reasoning.effort") ||
      has(low, "encrypted content is not supported") ||
      (has(low, "not supported with this model") && has(low, "reasoning")))
    return outcome(V::without_reasoning, answered);
  return outcome(V::final, refused_step_words(label, std::to_string(status), message));
}

ResponsesOutcome responses_stream_error_outcome(std::string_view code, std::string_view message,
                                                std::string_view label) {
  using V = ResponsesVerdict;
  if (code == "slow_down" || code == "overloaded" || code == "server_error" || code == "internal_error" ||
      code == "rate_limit_exceeded" || code == "server_is_overloaded") {
    ResponsesOutcome o = outcome(V::retry_later, stopped_partway_words(label, code, message));
    o.delay = try_again_in_delay(message);
    return o;
  }
  if (code == "insufficient_quota")
    return outcome(V::final,
                   fmt::format("{} says the account behind this key has no credit left ({}): {}", label, code, message));
  if (code == "context_length_exceeded")
    return outcome(V::final, fmt::format("the conversation is too long for the model's window ({}): /compact, or a "
                                         "model with a longer window",
                                         code));
  return outcome(V::final, stopped_partway_words(label, code, message));
}

}  // namespace tovrin::app


namespace tovrin::app {

StepNext responses_apply_outcome(const ResponsesOutcome& o, ResponsesSwitches& s, std::string_view session_key,
                                 std::string_view label) {
  using K = StepNext::Kind;
  const StepNext fail{K::fail, o.words, std::nullopt, std::nullopt};
  switch (o.verdict) {
    case ResponsesVerdict::retry_later:
      return StepNext{K::retry_later, o.words, o.delay, std::nullopt};
    case ResponsesVerdict::drop_replays:
      if (s.replays_dropped) return fail;
      s.replays_dropped = true;
      replays_forget(session_key);
      s.replays = false;
      return StepNext{K::send_again, o.words, std::nullopt,
                      fmt::format("{} didn't take back the reasoning kept for this task; sending the step again "
                                  "without it",
                                  label)};
    case ResponsesVerdict::without_summaries:
      if (s.summaries_dropped || !s.summaries) return fail;
      s.summaries_dropped = true;
      s.summaries = false;
      return StepNext{K::send_again, o.words, std::nullopt,
                      fmt::format("{} gives this key no summaries of the model's thinking; asking without them", label)};
    case ResponsesVerdict::without_reasoning:
      if (s.reasoning_dropped || !s.reasoning) return fail;
      s.reasoning_dropped = true;
      s.reasoning = false;
      replays_forget(session_key);
      s.replays = false;
      return StepNext{K::send_again, o.words, std::nullopt, std::nullopt};
    case ResponsesVerdict::final:
      return fail;
  }
  return fail;
}

}  // namespace tovrin::app
