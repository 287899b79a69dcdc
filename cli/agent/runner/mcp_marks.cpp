// The marks of an MCP tool and the names permissions give it.
#include "cli/agent/runner/mcp_marks.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::agent::runner {
namespace {

const McpServerEntry* first_entry(const McpClientSet& set, std::string_view server) {
  for (const McpServerEntry& entry : set.entries)
    if (entry.name == server) return &entry;
  return nullptr;
}

}  // namespace

const McpTool* mcp_live_tool_find(const McpClientSet& set, std::string_view server, std::string_view tool) {
  auto it = set.live.find(std::string(server));
  if (it == set.live.end() || it->second.state != McpConnectionState::connected) return nullptr;
  for (const McpTool& t : it->second.tools)
    if (t.name == tool) return &t;
  return nullptr;
}

McpToolMarks mcp_tool_marks(const McpClientSet& set, std::string_view server, std::string_view tool) {
  McpToolMarks marks;
  if (const McpServerEntry* entry = first_entry(set, server)) {
    marks.local = entry->command.has_value();
    marks.said_yes = entry->said_yes || (set.common_yes_recorded && set.common_yes);
  }
  if (const McpTool* live = mcp_live_tool_find(set, server, tool); live && live->annotations) {
    marks.read_only = live->annotations->read_only_hint == true;
    marks.closed_world = live->annotations->open_world_hint == false;
  }
  return marks;
}

bool mcp_tool_read_only(const McpClientSet& set, std::string_view server, std::string_view tool) {
  return mcp_tool_marks(set, server, tool).read_only;
}

std::vector<std::pair<std::string, const McpConnection*>> mcp_live_servers_sorted(const McpClientSet& set) {
  // std::map keeps its keys in byte order already.
  std::vector<std::pair<std::string, const McpConnection*>> out;
  for (const auto& [name, connection] : set.live) out.emplace_back(name, &connection);
  return out;
}

std::string mcp_permission_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server, tool);
}

std::uint8_t mcp_tool_named_in_list(const std::vector<std::string>& names, std::string_view server,
                                    std::string_view tool) {
  const std::string itself = mcp_permission_name(server, tool);
  const std::string whole = fmt::format("mcp__{}", server);
  const std::string every = whole + "__*";
  bool server_named = false;
  for (const std::string& name : names) {
    const std::string_view n = trim_white_space(name);
    if (n == itself) return 1;
    server_named = server_named || n == whole || n == every;
  }
  return server_named ? 2 : 3;
}

}  // namespace tovrin::agent::runner
