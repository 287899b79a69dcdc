#include "cli/app/proxy/errors.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::app::proxy {

namespace {

std::string_view anthropic_type_for(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503:
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

}  // namespace

bool proxy_context_length_error(std::string_view message, const std::optional<std::string>& code) {
  if (code && (*code == "exceed_context_size_error" || *code == "context_length_exceeded")) return true;
  static constexpr std::array<std::string_view, 5> kWords = {
      "exceeds the available context size", "exceed_context_size", "maximum context length",
      "context length exceeded", "exceeds the context window"};
  const std::string lower = ascii_lower(message);
  for (auto words : kWords)
    if (lower.find(words) != std::string::npos) return true;
  return false;
}

ErrorType proxy_error_type(int status, std::string_view message, const std::optional<std::string>& code) {
  if (proxy_context_length_error(message, code)) {
    if (message.starts_with("prompt is too long")) return {"invalid_request_error", std::string(message)};
    return {"invalid_request_error", "prompt is too long: " + std::string(message)};
  }
  if (code && *code == "budget")
    return {"billing_error", std::string(kBudgetRanOut)};
  return {std::string(anthropic_type_for(status)), std::string(message)};
}

std::string proxy_unsupported_words(std::string_view what) {
  return std::string(what) + " isn't supported by tovrin' proxy";
}

std::string places_unknown_words(std::string_view what) { return std::string(what) + " isn't one tovrin' places know"; }

std::string effort_unknown_words(std::string_view what) { return places_unknown_words(what) + ": low, medium or high"; }

http::ServerResponse json_response(int status, const nlohmann::json& body) {
  return http::text_response(status, json::dump_compact(body), "application/json");
}

http::ServerResponse proxy_anthropic_error(int status, std::string_view message, const std::optional<std::string>& code) {
  if (proxy_context_length_error(message, code)) status = 400;
  auto [type, shown] = proxy_error_type(status, message, code);
  return json_response(status, {{"type", "error"}, {"error", {{"type", type}, {"message", shown}}}});
}

http::ServerResponse proxy_openai_error(int status, std::string_view message, const std::optional<std::string>& code) {
  nlohmann::json shown_code = nullptr;
  if (proxy_context_length_error(message, code)) {
    status = 400;
    shown_code = "context_length_exceeded";
  }
  return json_response(
      status, {{"error", {{"message", message}, {"type", "tovrin_proxy"}, {"param", nullptr}, {"code", shown_code}}}});
}

http::ServerResponse proxy_error_body(bool anthropic, int status, std::string_view message,
                                      const std::optional<std::string>& code) {
  return anthropic ? proxy_anthropic_error(status, message, code) : proxy_openai_error(status, message, code);
}

http::ServerResponse proxy_error_json(int status, std::string_view message) {
  return json_response(status, {{"error", {{"message", message}, {"type", "tovrin_proxy"}}}});
}

http::ServerResponse host_busy_answer() {
  return json_response(
      429, {{"error",
             {{"message", "this computer's part for others is full now: tovrin' server sends the job elsewhere"},
              {"type", "tovrin_host"},
              {"code", "host_busy"}}}});
}

}  // namespace tovrin::app::proxy
