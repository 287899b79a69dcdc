// The proxy's errors in each API's form: Anthropic's "error" object, OpenAI's
// error with type, param and code, the proxy's own Chat Completions form, and
// the busy answer of a hosting computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http_server.hpp"

namespace tovrin::app::proxy {

/// True when the code or the message says the conversation is longer than the
/// model's context.
bool proxy_context_length_error(std::string_view message, const std::optional<std::string>& code);

struct ErrorType {
  std::string type;
  std::string message;
};
/// The Anthropic error type and the message to show for a status, message and code.
ErrorType proxy_error_type(int status, std::string_view message, const std::optional<std::string>& code);

/// {"error":{"message":…,"type":…},"type":"error"}. `code` is the failure's own
/// code when the caller has one (a whole answer that failed): a context-length
/// code makes it a 400 as the words do.
http::ServerResponse proxy_anthropic_error(int status, std::string_view message,
                                           const std::optional<std::string>& code = std::nullopt);
/// {"error":{"code":…,"message":…,"param":null,"type":"tovrin_proxy"}}; `code` as above.
http::ServerResponse proxy_openai_error(int status, std::string_view message,
                                        const std::optional<std::string>& code = std::nullopt);
/// The Anthropic form for a request that came in as a Messages request, else the OpenAI form.
http::ServerResponse proxy_error_body(bool anthropic, int status, std::string_view message,
                                      const std::optional<std::string>& code = std::nullopt);
/// {"error":{"message":…,"type":"tovrin_proxy"}}, for Chat Completions and the model list.
http::ServerResponse proxy_error_json(int status, std::string_view message);
/// 429 with the "host_busy" error.
http::ServerResponse host_busy_answer();

/// A whole JSON answer: compact, keys in byte order, application/json.
http::ServerResponse json_response(int status, const nlohmann::json& body);

// ---- the words the request readers share (Messages, Responses, Chat Completions) ----

inline constexpr std::string_view kBodyNotJson = "request body is not JSON";
inline constexpr std::string_view kRequestNotObject = "the request isn't a JSON object";
inline constexpr std::string_view kModelMissing = "model is missing: name the model to use";
inline constexpr std::string_view kToolHasNoName = "a tool has no name";
inline constexpr std::string_view kToolChoiceNamesNoTool = "tool_choice names no tool";
/// A request whose credits ran out partway (a failure with the "budget" code).
inline constexpr std::string_view kBudgetRanOut =
    "the credits for this request ran out partway through the answer: --budget gives each request more";

/// "{what} isn't supported by tovrin' proxy": a field the proxy doesn't carry.
std::string proxy_unsupported_words(std::string_view what);
/// "{what} isn't one tovrin' places know", and for an effort the same followed
/// by ": low, medium or high".
std::string places_unknown_words(std::string_view what);
std::string effort_unknown_words(std::string_view what);

}  // namespace tovrin::app::proxy
