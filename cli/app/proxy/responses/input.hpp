// Responses input items rebuilt as Chat Completions messages: messages of four
// roles, earlier reasoning, tool calls and their outputs, pictures.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/proxy/responses/tools.hpp"

namespace tovrin::app::proxy {

/// Appends the chat messages the items make to `messages` and the system texts
/// met before the first message to `system_texts`; "additional_tools" items go
/// into `tools`. Gives the index of the last user message made from a message
/// item (the start of the current chain of calls), or the first refusal. Pure.
std::expected<std::optional<std::size_t>, Refusal400> responses_input_to_messages(
    const nlohmann::json& items, nlohmann::json& messages, std::vector<std::string>& system_texts,
    ResponsesTools& tools);

/// An "input_image" part as a chat picture part; only data: URLs are taken.
std::expected<nlohmann::json, Refusal400> responses_image_part(const nlohmann::json& part);

}  // namespace tovrin::app::proxy
