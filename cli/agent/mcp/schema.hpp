// How the model sees a server's tools: each input schema as a short type
// expression, each tool as one line, the listing of a server's tools, and the
// refusal of a call that gives no arguments to a tool that needs some. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/mcp/client.hpp"

namespace tovrin::agent::mcp {

/// The schema as "{limit?: integer, path: string}", "string|null", "("a"|"b")[]"…;
/// references are resolved against `root`; past depth 3 it reads "object".
std::string mcp_schema_summary(const Json& schema, const Json& root, int depth = 0);
/// "- NAME SUMMARY: description (reads only)", and a second line of argument notes.
std::string mcp_tool_line(const McpTool& tool);
/// "not run: {server} · {tool} needs arguments.\n{line}\nCall it with them, as {call}".
std::string mcp_tool_args_check(std::string_view server, const McpTool& tool);
/// The listing of a live server's tools for the model; none when it isn't live.
std::optional<std::string> mcp_tools_list_text(McpClientSet& set, std::string_view server);
/// Whether the tool's schema has a non-empty "required" list.
bool mcp_tool_needs_arguments(const McpTool& tool);

/// The `mcp` tool's definition naming the usable servers (yours, and the
/// project's after the yes, without a settings problem); none without one.
std::optional<Json> mcp_tool_definition(const McpClientSet& set);

}  // namespace tovrin::agent::mcp

namespace tovrin::tools {
struct ToolCall;
}

namespace tovrin::agent::mcp {

/// A call of a name the step doesn't offer read as an `mcp` call: "mcp__S__T",
/// or a tool name exactly one live server lists. Rewrites the call in place and
/// gives the note; none when it stays as it was.
std::optional<std::string> mcp_tool_call_from_name(tools::ToolCall& call, const McpClientSet& set);

}  // namespace tovrin::agent::mcp
