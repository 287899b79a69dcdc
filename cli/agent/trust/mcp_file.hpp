// A project's .mcp.json as the trust checks read it, without starting any
// server: its servers (name, command and arguments or address, the variables
// they read), the person's yes to the file, and the lines of the MCP view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/project/fingerprints.hpp"

namespace tovrin::agent {

/// One server of an MCP settings file.
struct McpFileServer {
  std::string name;
  std::optional<std::string> command;    // a server started as a command
  std::vector<std::string> args;
  std::optional<std::string> url;        // a server reached by address
  std::vector<std::string> env_names;    // the variables its settings read from the environment
  bool operator==(const McpFileServer&) const = default;
};

/// The servers started as commands, as `mcp::mcp_config_parse` reads a
/// project's file, for the script pins; none when the text doesn't read.
std::optional<std::vector<tools::McpCommand>> mcp_file_commands(std::string_view text);

/// The project's MCP file as a task keeps it.
struct ProjectMcp {
  std::optional<std::filesystem::path> file;  // the .mcp.json found, when any
  std::string sha256;                         // its pin digest when the task read it
  std::optional<std::filesystem::path> pin;   // where the yes is kept; none without a home
  std::uint64_t servers = 0;                  // its servers taken in: those not named like one of yours
  bool allowed = false;                       // the project's servers may run
};

/// Reads the project's MCP file again as it is now: the file, its digest, its
/// yes file and whether that yes holds the digest (its servers aren't
/// counted: the task's reading counts those it took in). Blocking.
ProjectMcp project_mcp_read(const std::optional<std::filesystem::path>& file,
                            const std::optional<std::filesystem::path>& home);

/// Keeps the person's yes to the project's .mcp.json as the task read it
/// ({"file", "sha256"}, whole, under its lock): the number of its servers, or
/// the words why not ("this project has no .mcp.json", "there's nowhere
/// outside the project to keep your yes", the system's error text). On success
/// the project's servers may run. Blocking.
std::variant<std::uint64_t, std::string> mcp_json_yes_store(ProjectMcp& mcp);

/// One server as the MCP view describes it.
struct McpServerView {
  McpFileServer server;
  bool yours = false;                 // from the person's own settings
  bool plugins = false;               // a plugin provides a server of that name
  std::optional<std::string> broken;  // its settings couldn't be read: why
  std::string signin_note;            // ", signed in" and the like, for an address
  std::optional<std::string> note;    // "waiting for /trust: …" or "can't start: …"
  enum class Live : std::uint8_t { not_started, running, failed, ended } live = Live::not_started;
  std::uint64_t tools = 0;
  std::string how;  // the error of a failed server, how an ended one ended
};

/// "{name} ({whose}, {what}{env}): {state}" for each server, in order;
/// `file_changed` when the project's file had a yes and changed since.
std::vector<std::string> mcp_server_lines(const std::vector<McpServerView>& servers, bool project_allowed,
                                          bool file_changed);

}  // namespace tovrin::agent
