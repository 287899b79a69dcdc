// A Responses request checked and turned into one Chat Completions request,
// with what its answer writer needs to answer in the Responses form.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/app/proxy/json_fields.hpp"
#include "cli/app/proxy/responses/tools.hpp"

namespace tovrin::app::proxy {

struct ResponsesChatRequest {
  nlohmann::json chat;  // the Chat Completions request
  CustomTools custom_tools;
  NamespacedTools namespaced;
  nlohmann::json echo;  // the request's settings every response object repeats
  bool stream = false;
};

/// Checks the request (any JSON value) and converts it; every field the places
/// can't honour is refused with a sentence for a 400 answer. Pure.
std::expected<ResponsesChatRequest, Refusal400> responses_request_to_chat(const nlohmann::json& request);

/// The chat "reasoning_effort" ("low", "medium", "high") of a "reasoning"
/// value (null when absent), nothing when none is asked, or a refusal.
std::expected<std::optional<std::string>, Refusal400> responses_reasoning_effort(const nlohmann::json& reasoning);

/// The chat "response_format" of a "text" value (null when absent), nothing
/// when plain text is asked, or a refusal.
std::expected<std::optional<nlohmann::json>, Refusal400> responses_text_format(const nlohmann::json& text);

}  // namespace tovrin::app::proxy
