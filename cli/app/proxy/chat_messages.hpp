// Chat Completions messages as the dialects build them: content from parts,
// system text joined into the conversation, earlier thinking dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrin::app::proxy {

/// All-text parts (an empty list too) become one string joined by line
/// breaks; any other list stays as it is.
nlohmann::json parts_to_content(nlohmann::json parts);

/// Adds system text where the places read it: a system message when the list
/// is empty, joined to a last system or user message, else a new user message.
/// An empty text changes nothing.
void add_system_text(nlohmann::json& messages, std::string text);

/// Removes "reasoning_content" from the first `upto` messages; nothing without an index.
void drop_earlier_reasoning(nlohmann::json& messages, std::optional<std::size_t> upto);

}  // namespace tovrin::app::proxy
