// The check every tool call's arguments meet before the call goes further (the
// agent's runner, a looking helper's, a call a hook changed, the repair of
// calls), and the hints and examples the model reads when a call can't be used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::tools {

/// Mends the arguments in place where it knows how (an mcp call's shape,
/// numbers and yes/no words written as text) and names the fields the tool
/// needs that are missing, with its example: nothing when the call may go on,
/// else the text for the model. The mends stay even when the call is refused.
/// A tool it doesn't know passes. Pure.
std::optional<std::string> check_tool_arguments(std::string_view tool, nlohmann::json& arguments);

/// A `run` call's `stop` argument: a JSON number or a text that names a background
/// command as its id ("bg2" for 2, "bg2", "run:bg2", " BG2 "), any other text trimmed as
/// it is; nothing for a blank text, a number that names none and any other JSON type. Pure.
std::optional<std::string> stop_argument_text(const nlohmann::json& arguments);

/// Repairs the arguments of an mcp call in place (called by the check).
void mcp_arguments_repair(nlohmann::json& arguments);

/// "{tool} takes {hint}; for example {example}." for a built-in tool among `available`,
/// else "The tools are {names}.".
std::string tool_arguments_hint(std::string_view tool, const std::vector<std::string>& available);
/// The example call of a built-in tool (the text after "for example"); empty for others.
std::string tool_arguments_example(std::string_view tool);
/// Why an arguments text that is no usable JSON object can't be used.
std::string parse_tool_arguments(std::string_view text);
/// What the model is told of a call whose arguments text doesn't read: the
/// reason `parse_tool_arguments` gives and the tool's hint among `available`.
std::string unreadable_arguments_text(std::string_view tool, std::string_view arguments,
                                      const std::vector<std::string>& available);

}  // namespace tovrin::tools
