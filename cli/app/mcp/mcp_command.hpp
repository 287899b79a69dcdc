// `tovrin mcp add|list|remove`: the person's ~/.tovrin/mcp.json and the
// project's .mcp.json edited one server at a time, and listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app {

enum class McpScope : std::uint8_t { user, project };

/// The file of a scope: `home`/mcp.json, or the project's nearest .mcp.json
/// (its root's when there is none yet). Blocking.
std::filesystem::path mcp_config_path(McpScope scope, const std::filesystem::path& cwd, const std::filesystem::path& home);

/// A servers file as an object to edit; a missing or blank file is a new one.
std::variant<json::Json, std::string> mcp_file_read(const std::filesystem::path& path);
/// Writes the servers file whole (a uniquely named temporary file, synced, then
/// renamed over it), its objects' members in byte order with two-space
/// indentation: 0600 when `private_file`, else the file's own bits (0644 when
/// new). The error's words, or nothing. Blocking.
std::optional<std::string> mcp_file_write(const std::filesystem::path& path, const json::Json& value,
                                          bool private_file);
/// Adds one server; the file's words when it can't (it has the name already,
/// it isn't an object of servers). Writes the file whole, 0600 for `user`.
std::optional<std::string> mcp_server_add(const std::filesystem::path& path, McpScope scope, const std::string& name,
                                          const json::Json& entry);
/// Removes one server: its entry, none when the file doesn't hold it, or the words.
std::variant<std::monostate, json::Json, std::string> mcp_server_remove(const std::filesystem::path& path, McpScope scope,
                                                                      const std::string& name);

/// One line of the list.
struct McpServerRow {
  std::string name;
  McpScope scope = McpScope::user;
  std::filesystem::path file;
  std::string what;
};
/// The servers of both files, yours first, each file's in name order. Blocking.
std::variant<std::vector<McpServerRow>, std::string> mcp_servers_list(const std::filesystem::path& cwd,
                                                                    const std::filesystem::path& home);
/// The text, or its first four characters and "… (hidden)" when it looks like a secret.
std::string mcp_value_shown(std::string_view text);

/// `tovrin mcp serve`: the project folder settled (`--folder`, else the current
/// one), standard output kept for the protocol, then one MCP session over the
/// standard streams until the agent is done.
Task<Status> mcp_serve_run(std::filesystem::path home, McpCommand::Serve serve);
/// The command's body for add, list and remove; its errors are the person's
/// words. Runs its file work on the blocking pool. Serve is refused here.
Task<Status> mcp_command_run(std::filesystem::path home, McpCommand command, bool json);

}  // namespace tovrin::app
