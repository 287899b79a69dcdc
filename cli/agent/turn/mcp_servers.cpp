// The turn's view of the task's MCP servers: their names, and closing the live
// ones when the task ends.
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/entries.hpp"
#include "cli/agent/trust/mcp_file.hpp"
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

// Defined here, above both the trust checks that declare it and the MCP
// settings reader it reads with.
std::optional<std::vector<tools::McpCommand>> mcp_file_commands(std::string_view text) {
  // Read as a task reads a project's servers, so the commands are the ones
  // they would run: references filled in from this program's environment,
  // every argument as it is passed.
  std::variant<mcp::McpConfig, std::string> parsed = mcp::mcp_config_parse(text, false, mcp::process_env_handle);
  const auto* config = std::get_if<mcp::McpConfig>(&parsed);
  if (!config) return std::nullopt;
  std::vector<tools::McpCommand> out;
  for (const mcp::McpServerEntry& e : config->entries)
    if (const auto* stdio = std::get_if<mcp::StdioTransport>(&e.transport))
      out.push_back(tools::McpCommand{e.name, stdio->command, stdio->args});
  return out;
}

}  // namespace tovrin::agent
