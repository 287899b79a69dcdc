// A model's call of an MCP tool by its own name, taken as an `mcp` call.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/mcp/schema.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::mcp {

std::optional<std::string> mcp_tool_call_from_name(tools::ToolCall& call, const McpClientSet& set) {
  const std::string_view name = trim_white_space(call.name);
  std::string server, tool;
  if (name.starts_with("mcp__")) {
    const std::string_view rest = name.substr(5);
    const std::size_t split = rest.find("__");
    if (split == std::string_view::npos) return std::nullopt;
    server = std::string(rest.substr(0, split));
    tool = std::string(rest.substr(split + 2));
  } else {
    tool = std::string(name);
    std::optional<std::string> only = mcp_server_with_tool(set, tool);
    if (!only) return std::nullopt;
    server = std::move(*only);
  }
  if (!mcp_server_entry_find(set, server)) return std::nullopt;
  Json arguments = Json::object();
  if (!trim_white_space(call.arguments).empty()) {
    std::optional<Json> parsed = json::parse_or_none(call.arguments);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    arguments = std::move(*parsed);
  }
  const std::string written = call.name;
  call.name = "mcp";
  call.arguments = json::dump_compact(Json{{"arguments", std::move(arguments)}, {"server", server}, {"tool", tool}});
  return fmt::format("the tool {} taken as mcp, on the server {}", written, server);
}

}  // namespace tovrin::agent::mcp
