// Pieces of the Chat Completions shape that every dialect reads the same way:
// a message's members and a tool definition's name, schema and description.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin::app {

/// The member, or a null value that lives as long as the program (never a copy).
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);

/// A Chat Completions tool definition ({"type":"function","function":{…}} or the
/// function object itself) read for another dialect.
struct ChatTool {
  const nlohmann::json* name = nullptr;         // a non-empty string
  nlohmann::json schema;                        // "parameters", with "type" "object" filled in
  const nlohmann::json* description = nullptr;  // a non-empty string, or null
};
/// Nothing when the definition has no function object or no non-empty name.
std::optional<ChatTool> chat_tool(const nlohmann::json& tool);

}  // namespace tovrin::app
