// The task's plugin servers brought in line with the plugins found for it: the
// servers of plugins that went or changed are stopped and taken out, new ones
// join, and one whose name is taken by a configured server stays out. And the
// stop of the set's stdio servers when the set is discarded.
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "cli/agent/mcp/client.hpp"

namespace tovrin::agent::mcp {
namespace {

const McpPluginServer* found_with(const std::vector<std::pair<McpServerEntry, McpPluginServer>>& found,
                                  const McpServerEntry& entry, const McpPluginServer& record) {
  for (const auto& [e, from] : found)
    if (e == entry && from == record) return &from;
  return nullptr;
}

// The child of a live state with a process group of its own, else none.
Process* live_child(const McpServerState& state) {
  const auto* live = std::get_if<McpLive>(&state);
  if (!live || !live->connection || !live->connection->child) return nullptr;
  const McpChild& child = *live->connection->child;
  return child.own_group ? child.process.get() : nullptr;
}

}  // namespace

McpClientSet::~McpClientSet() { mcp_children_stop(*this); }

std::shared_ptr<McpClientSet> mcp_servers_empty() { return std::make_shared<McpClientSet>(); }

void mcp_children_stop(McpClientSet& set) {
  std::vector<Process*> children;
  for (const auto& [name, state] : set.states)
    if (Process* child = live_child(state)) children.push_back(child);
  if (!children.empty()) Process::stop_together(children, kMcpChildGrace);
  set.states.clear();
}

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
      // Gently first, as at the set's end, with a grace of its own.
      if (Process* child = live_child(state)) {
        Process* const one[] = {child};
        Process::stop_together(one, kMcpChildGrace);
      }
    }
    mcp_entries_remove(set, name);
    mcp_names_remove(set, name);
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
