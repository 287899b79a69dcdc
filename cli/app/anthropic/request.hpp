// The Anthropic Messages dialect's request: the body built from the chat-shaped
// body (system text, messages, tools, thinking by model, cache marks), the beta
// values, the path and the words naming the place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/model.hpp"
#include "cli/app/responses/replays.hpp"

namespace tovrin::app {

/// Anthropic's own API host.
inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

enum class AnthropicThinkingKind { adaptive_always, adaptive_summarized, adaptive_plain, budgeted, no_thinking, unlisted };

struct AnthropicThinking {
  AnthropicThinkingKind kind = AnthropicThinkingKind::unlisted;
  bool beta = false;
  bool operator==(const AnthropicThinking&) const = default;
};

/// How a model is asked to think, by the last segment of its lower-cased name.
AnthropicThinking anthropic_thinking_kind(std::string_view model);

/// "high" for max, high and xhigh; "medium"; "low" for every other word.
std::string anthropic_effort_word(std::string_view effort);

struct AnthropicRequest {
  nlohmann::json body;
  std::vector<std::string> betas;  // joined by "," into "anthropic-beta" when not empty
};

/// The body of one attempt. Never fails. Pure.
AnthropicRequest anthropic_request_body(const nlohmann::json& chat_body, std::string_view model,
                                        const agent::StepRequest& request, const ReplaySnapshot& snapshot,
                                        bool thinking_allowed, bool official_host);

/// One chat tool as a Messages tool, or nothing without a usable name.
std::optional<nlohmann::json> anthropic_tool_definition(const nlohmann::json& tool, bool official_host);

/// "/messages" when the base address already ends in "/v1", else "/v1/messages".
std::string anthropic_path(std::string_view base_address);
bool is_anthropic_api_host(std::string_view base_address);
/// "Anthropic" for Anthropic's own host, else "the Messages API at {host part}".
std::string anthropic_place_label(std::string_view base_address);

// ---- the conversation as Messages turns ----

/// (system texts, messages): user and assistant turns that alternate, every
/// tool_use answered by a tool_result in the next user turn, kept thinking put
/// back from the snapshot. Never fails. Pure.
std::pair<std::vector<std::string>, std::vector<nlohmann::json>> anthropic_input_messages(
    const nlohmann::json& messages, const ReplaySnapshot& snapshot);

/// One chat content part as a content block, or nothing.
std::optional<nlohmann::json> anthropic_input_part(const nlohmann::json& part);
nlohmann::json anthropic_text_block(std::string text);
nlohmann::json anthropic_missing_result(std::string_view tool_use_id);

}  // namespace tovrin::app
