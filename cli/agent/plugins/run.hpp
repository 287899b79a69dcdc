// Plugins in a task: gathering them with the task's project parts (only a
// pinned plugin's parts are used), the person's yes that pins them, and a
// plugin's command run as the person, outside the sandbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/agent/hooks/process.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/entries.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::plugins {

/// The most of a plugin program's output that is kept.
inline constexpr std::size_t kPluginOutCap = 65'536;
inline constexpr std::size_t kPluginErrCap = 16'384;

/// What the pinned plugins bring besides their commands and views, for the
/// task's other lists.
/// A plugin's MCP server with the plugin it came from and the pins of the
/// person's yes to it, which the server is checked against before it starts.
struct PluginServer {
  mcp::McpServerEntry entry;
  mcp::McpPluginServer from;
};

struct PluginExtras {
  std::vector<Skill> skills;
  std::vector<hooks::Hook> hooks;
  std::vector<PluginServer> servers;
};

/// How many helper kinds a plugin brings, as its helper kinds reader keeps
/// them (the reader sits above the plugins; its caller lends it).
using HelperKindsCount = std::function<std::size_t(const Plugin&)>;

/// Gathers the task's plugins into `state.plugins`: every plugin with its
/// trust state, and the commands and views of the pinned ones. Each note is
/// added to `notes` as (label, text). Gives the pinned plugins' skills, hooks
/// and MCP servers; a plugin changed since its yes brings its MCP servers too,
/// held to the pins of that yes, so that each is refused by name. Blocking.
PluginExtras plugins_load(TurnState& state, std::vector<std::pair<std::string, std::string>>& notes,
                          const HelperKindsCount& helper_kinds);

/// Puts the pinned plugins' MCP servers into the task's servers, in place of
/// those the plugins brought before (`mcp::mcp_plugin_servers_sync`: one whose
/// plugin went or changed is stopped), each with its plugin's pins; the pins
/// are checked again (the folder read now) before a server starts. Gives the
/// notes of servers left out for a name another server has.
std::vector<std::string> plugin_servers_place(TurnState& state, std::vector<PluginServer> servers);

/// The person's yes on the trust screen for every plugin that waits for one,
/// in order; stops at the first that can't be pinned, with its sentence.
/// Gives the names pinned. Blocking.
Result<std::vector<std::string>> plugins_pin_waiting(TurnState& state);

/// The plugins that wait for a yes as they stand before it: each one's place
/// in the task's list, its state and its pin file's text (none: no file, or
/// one that couldn't be read).
struct PluginPinsBefore {
  struct Kept {
    std::size_t index = 0;
    PluginTrustState state;
    std::optional<std::string> text;
  };
  std::vector<Kept> plugins;
};
/// Reads what `plugins_pin_waiting` would replace. Blocking.
PluginPinsBefore plugins_pins_before(const TurnState& state);
/// A yes that couldn't be kept whole keeps nothing: each pin file written
/// back as `before` found it (removed where there was none), each plugin's
/// state as it was. Blocking.
void plugins_pins_put_back(TurnState& state, const PluginPinsBefore& before);

/// What a plugin brings, one text per kind of part ("1 command", "3 skills"),
/// its parts' problems aside; none for a plugin whose files couldn't be read.
/// Its helper kinds are those `helper_kinds` counts as read, not its files.
/// Reads the plugin's folder: blocking.
std::vector<std::string> plugin_parts_summary(const Plugin& plugin, const HelperKindsCount& helper_kinds);

/// "the plugin a", "the plugins a, b"; empty for none.
std::string plugin_names_words(const std::vector<std::string>& names);

/// The environment of a plugin's program: the session's without every
/// variable whose name begins with "TOVRIN_" (at least 7 characters), with
/// the project folder and the plugin's root set.
Environment plugin_environment(const Environment& from, const std::filesystem::path& project,
                               const std::filesystem::path& plugin_root);

/// What one run of a plugin command gave.
struct PluginCommandOutcome {
  std::string plugin, command, arguments;
  std::vector<std::string> lines;      // the last 200 of standard output, cleaned
  std::uint64_t lines_left_out = 0;
  std::vector<std::string> error_lines;  // the last 20 of standard error, cleaned
  std::optional<std::string> failed;     // "it couldn't start: …"
  std::optional<int> code;
  bool over = false;
  bool timed_out = false;
  bool stopped = false;
  std::uint64_t millis = 0;
};

/// Runs one plugin command as `/bin/bash -c` in `project` (a process group of
/// its own), `input` on its standard input, the plugin's environment with
/// `plugin_folder` as its root, standard output and error kept to their caps;
/// the time limit and `stop` kill the group. Never fails: how it ended is in
/// the result.
Task<hooks::CappedRun> plugin_command_run(const PluginCommand& command, const std::filesystem::path& plugin_folder,
                                          const std::filesystem::path& project, std::string input, StopSignal stop);

/// The compact JSON a plugin command gets on its standard input.
std::string plugin_command_input(const TurnState& state, const PluginCommand& command, std::string_view arguments);

/// Runs the named plugin command: the parts gathered anew (so the pins are
/// checked again), the "plugin_command" record, the run, the "plugin_ran"
/// record. The outcome, or the sentence why nothing ran.
Task<std::variant<PluginCommandOutcome, std::string>> plugin_command_job(TurnState& state, std::string plugin,
                                                                          std::string command, std::string arguments,
                                                                          StopSignal stop);


}  // namespace tovrin::agent::plugins
