// Responses tool definitions as Chat Completions function tools, with the
// tables that turn a chat tool call back into a Responses item.
#pragma once

#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovrin::app::proxy {

/// Chat names of the tools that came as custom (free-text) tools.
using CustomTools = std::unordered_set<std::string>;
/// Chat name to (namespace, name) for the tools that came inside a namespace.
using NamespacedTools = std::unordered_map<std::string, std::pair<std::string, std::string>>;

/// What one request's tools become: the two tables and the chat tools in order.
struct ResponsesTools {
  CustomTools custom_tools;
  NamespacedTools namespaced;
  nlohmann::json chat_tools = nlohmann::json::array();
};

/// The namespace a tool is defined in: its name and its description ("" when none).
struct ToolNamespace {
  std::string name;
  std::string description;
};

/// A refusal of a request, in words for the caller (answered with status 400).
using Refusal400 = std::string;

/// Converts one Responses tool into `tools` (a namespace into each of its
/// tools; `within` is the namespace around it, if any). Nothing is refused
/// after something was added. Pure.
std::expected<void, Refusal400> responses_tool_to_chat(const nlohmann::json& tool, const ToolNamespace* within,
                                                       ResponsesTools& tools);

}  // namespace tovrin::app::proxy
