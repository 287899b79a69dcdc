// The task's plugin servers brought in line with the plugins found for it: the
// servers of plugins that went or changed are stopped and taken out, new ones
// join, and one whose name is taken by a configured server stays out.
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cli/agent/mcp/client.hpp"

namespace tovrin::agent::mcp {
namespace {

using namespace std::chrono_literals;

const McpPluginServer* found_with(const std::vector<std::pair<McpServerEntry, McpPluginServer>>& found,
                                  const McpServerEntry& entry, const McpPluginServer& record) {
  for (const auto& [e, from] : found)
    if (e == entry && from == record) return &from;
  return nullptr;
}

// A stale server's child, gently first: SIGTERM to its group, then SIGKILL to
// what is left of it half a second later. A plain wait: it runs only for a
// plugin that went or changed while its server was live.
void group_stop(pid_t group) {
  (void)::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (::kill(-group, 0) == 0) (void)::kill(-group, SIGKILL);
}

}  // namespace

std::vector<std::string> mcp_plugin_servers_sync(McpClientSet& set,
                                                 std::vector<std::pair<McpServerEntry, McpPluginServer>> found) {
  for (auto& [entry, from] : found) entry.personal = true;
  std::vector<std::string> stale;
  for (const McpPluginServer& record : set.plugin_servers) {
    const McpServerEntry* entry = mcp_server_entry_find(set, record.name);
    if (!entry || !found_with(found, *entry, record)) stale.push_back(record.name);
  }
  for (const std::string& name : stale) {
    if (auto it = set.states.find(name); it != set.states.end()) {
      McpServerState state = std::move(it->second);
      set.states.erase(it);
      if (const auto* live = std::get_if<McpLive>(&state); live && live->connection->child &&
                                                            live->connection->child->own_group)
        group_stop(live->connection->child->group_id);
    }
    std::erase_if(set.entries, [&](const McpServerEntry& e) { return e.name == name; });
    std::erase_if(set.plugin_servers, [&](const McpPluginServer& p) { return p.name == name; });
  }
  std::vector<std::string> notes;
  for (auto& [entry, from] : found) {
    const std::string& name = entry.name;
    if (std::any_of(set.plugin_servers.begin(), set.plugin_servers.end(),
                    [&](const McpPluginServer& p) { return p.name == name; }))
      continue;
    if (mcp_server_entry_find(set, name)) {
      notes.push_back(fmt::format("a plugin's MCP server {} has the name of another, which is the one used", name));
      continue;
    }
    set.plugin_servers.push_back(from);
    set.entries.push_back(entry);
  }
  return notes;
}

}  // namespace tovrin::agent::mcp
