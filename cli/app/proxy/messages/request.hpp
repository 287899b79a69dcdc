// A Messages request checked and turned into one Chat Completions request:
// every field mapped, ignored or refused with a sentence for the caller.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrin::app::proxy {

/// A value, or the sentence that refuses the request (answered as a 400).
template <class T>
using MessagesChecked = std::expected<T, std::string>;

/// The chat request and whether the caller asked for a stream.
struct MessagesChatRequest {
  nlohmann::json chat;
  bool stream = false;
};

/// Checks the whole request and converts it; the first refusal decides. Pure.
MessagesChecked<MessagesChatRequest> messages_request_to_chat(const nlohmann::json& request);

/// A "system" value or a system message's content: text, text blocks joined
/// by a blank line, nothing for null.
MessagesChecked<std::optional<std::string>> messages_system_text(const nlohmann::json& value);

/// One tool of "tools" as a chat function tool.
MessagesChecked<nlohmann::json> messages_tool_to_chat(const nlohmann::json& tool);

struct MessagesToolChoice {
  std::optional<nlohmann::json> choice;
  std::optional<bool> parallel;
};
/// "tool_choice" as the chat tool_choice and parallel_tool_calls.
MessagesChecked<MessagesToolChoice> messages_tool_choice(const nlohmann::json& value);

/// "low", "medium" or "high" from "thinking" and output_config's "effort".
MessagesChecked<std::optional<std::string>> messages_reasoning_effort(const nlohmann::json& thinking,
                                                                      const nlohmann::json& output_config);

/// output_config's "format" as a chat response_format.
MessagesChecked<std::optional<nlohmann::json>> messages_response_format(const nlohmann::json& output_config);

/// A picture block's "source" as a chat image_url part (base64 data only).
MessagesChecked<nlohmann::json> messages_picture_part(const nlohmann::json& source);

}  // namespace tovrin::app::proxy
