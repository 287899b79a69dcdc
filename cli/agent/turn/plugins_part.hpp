// What a task keeps of its plugins: each plugin found, read from its folder
// and pinned file by file, with where it stands against the person's yes; and
// the commands and views of the plugins the person said yes to. Read by
// cli/agent/plugins, kept here so the task's state can hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent {

/// One file of a plugin's folder as the yes pins it.
struct FilePin {
  std::string path;    // relative to the plugin's real folder, "/" between parts
  std::string sha256;  // of its bytes; of "link to " and its target for a link
  bool operator==(const FilePin&) const = default;
};

/// One plugin as read from its folder (immutable once read).
struct Plugin {
  std::string name;
  std::filesystem::path folder;       // the plugins folder joined with the entry's name
  std::filesystem::path real_folder;  // canonical: every file is read through it
  std::vector<FilePin> files;         // sorted by path
  std::optional<std::string> files_error;  // why the files couldn't be pinned (it can't be pinned then)
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<json::Json> hooks;        // the manifest's "hooks", when not null
  std::optional<json::Json> mcp_servers;  // the manifest's "mcpServers", when not null
  bool yours = false;          // from the person's own plugins folder
  bool claude_layout = false;  // the manifest lies at .claude-plugin/plugin.json
};

/// Where a plugin stands with the person's yes.
enum class PluginTrust : std::uint8_t { fresh = 0, changed = 1, pinned = 2, problem = 3 };

struct PluginTrustState {
  PluginTrust trust = PluginTrust::fresh;
  std::string problem;  // with `problem`: why it can't be pinned
  bool operator==(const PluginTrustState&) const = default;
};

/// A command a plugin adds: a line of shell the person runs from the session.
struct PluginCommand {
  std::string plugin;
  std::string name;
  std::string command;  // trimmed, not empty
  std::chrono::seconds timeout{30};
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;  // its "usage"
  std::filesystem::path file;                 // commands/NAME.toml, resolved inside the plugin's folder
};

/// A view a plugin adds: a program that answers with what to show.
struct PluginView {
  std::string plugin;
  std::string name;
  std::optional<std::string> description;
  std::string command;  // trimmed, not empty
  std::uint32_t timeout_secs = 10;  // 1 to 30
  bool yours = false;
};

/// One plugin of the task with its trust state and what it brings.
struct TaskPlugin {
  Plugin plugin;
  PluginTrustState state;
  std::vector<std::string> parts;  // "2 commands", "1 skill", … (empty unless it is used)
};

/// The task's plugins: every one found, used or not, and the commands, views
/// and problems of the used ones.
struct PluginsPart {
  std::vector<TaskPlugin> plugins;
  std::vector<PluginCommand> commands;
  std::vector<PluginView> views;
  std::vector<std::string> server_names;  // the task's MCP servers the used plugins brought ("P.S")
  std::vector<std::string> notes;         // the plugins' notes for the person, as last gathered
};

}  // namespace tovrin::agent
