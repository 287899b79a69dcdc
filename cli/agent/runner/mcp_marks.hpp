// What the gate knows of an MCP tool: whether its server runs on this
// computer, whether the person said yes to the server, and what the tool's own
// annotations claim; the name permissions give a tool, and how a list of such
// names covers one. Pure functions over the task's MCP servers as the MCP
// client keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::agent::runner {

/// A tool's annotations as its server listed them (each true, false or absent).
struct McpToolAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> open_world_hint;
};

/// One tool of a server's list.
struct McpTool {
  std::string name;
  nlohmann::json input_schema = nlohmann::json::object();  // a JSON Schema object, kept as the server gave it
  std::optional<McpToolAnnotations> annotations;
  std::optional<std::string> description;  // as the server listed it, for the words of a call that lacks arguments
};

/// One configured server: `command` is set for a server this program starts
/// on this computer; `said_yes` is the server's own yes mark.
struct McpServerEntry {
  std::string name;
  std::optional<std::string> command;
  bool said_yes = false;
};

enum class McpConnectionState : std::uint8_t { connecting, connected, failed };

/// A live connection; its tool list once connected.
struct McpConnection {
  McpConnectionState state = McpConnectionState::connecting;
  std::vector<McpTool> tools;
};

/// The task's MCP servers: the configured entries in configuration order, the
/// common yes mark with whether the record that makes it count is held, and
/// the live connections by server name.
struct McpClientSet {
  std::vector<McpServerEntry> entries;
  bool common_yes = false;
  bool common_yes_recorded = false;
  std::map<std::string, McpConnection> live;
};

/// The four marks the gate reads.
struct McpToolMarks {
  bool local = false;
  bool said_yes = false;
  bool read_only = false;
  bool closed_world = false;
  bool operator==(const McpToolMarks&) const = default;
};

/// The tool `tool` of the connected server `server`; none when the server has
/// no live connection, isn't connected yet, or lists no such tool.
const McpTool* mcp_live_tool_find(const McpClientSet& set, std::string_view server, std::string_view tool);

/// `local` and `said_yes` from the first configured entry of that name (false
/// without one; the common yes counts only with its record); `read_only` and
/// `closed_world` from the live tool's annotations (absent counts as no).
McpToolMarks mcp_tool_marks(const McpClientSet& set, std::string_view server, std::string_view tool);

/// The `read_only` mark alone.
bool mcp_tool_read_only(const McpClientSet& set, std::string_view server, std::string_view tool);

/// The live connections, sorted by server name in byte order.
std::vector<std::pair<std::string, const McpConnection*>> mcp_live_servers_sorted(const McpClientSet& set);

/// "mcp__{server}__{tool}": the name permissions and an "always" give the tool.
std::string mcp_permission_name(std::string_view server, std::string_view tool);

/// How a list of tool names covers the tool (each name trimmed): 1 the tool
/// itself is named, 2 its whole server is ("mcp__S" or "mcp__S__*"), 3 neither.
std::uint8_t mcp_tool_named_in_list(const std::vector<std::string>& names, std::string_view server,
                                    std::string_view tool);

}  // namespace tovrin::agent::runner
