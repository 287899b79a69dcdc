// The turn's view of the task's MCP servers: their names, and closing the live
// ones when the task ends.
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {

std::vector<std::string> turn_mcp_server_names(const TurnState& state) {
  std::vector<std::string> names;
  if (!state.mcp_clients) return names;
  for (const mcp::McpServerEntry& e : state.mcp_clients->entries) names.push_back(e.name);
  return names;
}

Task<void> turn_session_close(TurnState& state) {
  if (!state.mcp_clients) co_return;
  co_await mcp::mcp_servers_stop_all(
      *state.mcp_clients, [&state](std::string_view kind, json::Json fields) { turn_record(state, kind, std::move(fields)); });
}

}  // namespace tovrin::agent
