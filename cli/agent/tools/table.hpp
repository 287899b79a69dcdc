// The tool table: the built-in tools' names, descriptions and argument schemas
// in the function-call form offered to the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::tools {

/// One entry of the table: {"type": "function", "function": {name, description, parameters}}.
using ToolSpec = nlohmann::json;

/// The definitions of `names`, in their order. Every name must be one of read,
/// search, edit, write, apply_patch, run, plan, ask; any other stops the program
/// (a caller's programming error). Pure; any thread.
std::vector<ToolSpec> tool_definitions(const std::vector<std::string>& names);

/// A definition in its function-call form; `required` becomes an array, empty included.
ToolSpec function_tool(std::string_view name, std::string_view description, nlohmann::json properties,
                       const std::vector<std::string>& required);

/// A JSON array of the texts, in order.
nlohmann::json string_array_value(const std::vector<std::string>& texts);

/// The text between one matching pair of quotes (", ' or `) around it, or nothing.
/// The caller trims first.
std::optional<std::string> strip_matching_quotes(std::string_view text);

}  // namespace tovrin::tools
