// The task's MCP client set: its configured servers and, for each one the task
// used, its state; starting a server (a child on standard input and output),
// the handshake and the tool list, calls of its tools, and closing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/jsonrpc/peer.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/agent/mcp/entries.hpp"
#include "cli/agent/mcp/signins.hpp"

namespace tovrin::agent::mcp {

using json::Json;

/// One tool as its server listed it.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
  std::optional<bool> read_only_hint;
  std::optional<bool> open_world_hint;
};

/// One resource as its server listed it.
struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
};
struct McpPromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;  // only when the server sent true
};
/// One prompt as its server listed it.
struct McpPrompt {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<McpPromptArgument> arguments;
};
/// What a server offers besides its tools, listed once when it starts.
struct ServerOffers {
  std::vector<McpResource> resources;  // at most 500, in the server's order
  std::vector<McpPrompt> prompts;      // at most 500
};

/// The last lines a child wrote to its standard error (at most 12, each cut
/// to 300 characters), shared with the task that reads them.
struct KeptLines {
  std::mutex mutex;
  std::deque<std::string> lines;  // guarded by mutex
};

/// A stdio server's child.
struct McpChild {
  std::unique_ptr<Process> process;
  bool own_group = false;
  pid_t group_id = 0;
  std::shared_ptr<KeptLines> kept;
};

/// One live server of the task.
struct McpConnection {
  std::shared_ptr<jsonrpc::Peer> client;
  std::vector<McpTool> tools;
  std::optional<std::string> instructions;
  ServerOffers offers;
  std::optional<McpChild> child;
};

struct McpLive {
  std::shared_ptr<McpConnection> connection;
};
struct McpFailed {
  std::string reason;
};
struct McpEnded {
  std::string how;
};
using McpServerState = std::variant<McpLive, McpFailed, McpEnded>;

/// Whether the person's yes to the project's .mcp.json holds now (the file
/// still has the digest the yes was given for). Blocking.
using ProjectYesCheck = std::function<bool()>;

/// A project file that a project's stdio server runs and that isn't pinned as
/// it is now: the words for the change ("{file} changed since your yes"), and
/// whether the command runs more than the pins can cover.
struct ScriptsHeld {
  std::string words;
  bool beyond_pins = false;
};
/// Checks a project server's command against the task's pins. Blocking.
using ScriptsCheck = std::function<std::optional<ScriptsHeld>(const StdioTransport&)>;

/// One pinned file of a plugin: its path in the plugin's folder and its digest.
using PluginFilePin = std::pair<std::string, std::string>;

/// A server that came from a plugin: its name (the entry's), the plugin's
/// name and folder, and the pins kept with the person's yes to the plugin.
struct McpPluginServer {
  std::string name;
  std::string plugin;
  std::filesystem::path folder;
  std::vector<PluginFilePin> pins;
  bool operator==(const McpPluginServer&) const = default;
};
/// A plugin folder's files pinned as they are now, in the pins' order; none
/// when the folder or a file can't be read or a link leads out. Blocking.
using PluginPinsNow = std::function<std::optional<std::vector<PluginFilePin>>(const std::filesystem::path&)>;

/// The project's .mcp.json as the task read it: the file, its name as the
/// task's folder sees it ("../../.mcp.json"), its digest, where the person's
/// yes to it is kept, how many of its servers were taken in (those not named
/// like one of yours), and whether a kept yes holds that digest (`approved`)
/// or another one (`changed`).
struct McpProjectState {
  std::filesystem::path file;
  std::string shown;
  std::string sha256;
  std::optional<std::filesystem::path> yes_file;
  std::uint64_t servers = 0;
  bool approved = false;
  bool changed = false;
};

/// The task's MCP servers. Used from the task's own flow, one operation at a
/// time; no lock of its own. Discarding it stops what is left of its stdio
/// servers (`mcp_children_stop`). Moved, never copied: one set owns its children.
struct McpClientSet {
  McpClientSet() = default;
  McpClientSet(const McpClientSet&) = delete;
  McpClientSet& operator=(const McpClientSet&) = delete;
  McpClientSet(McpClientSet&&) = default;
  McpClientSet& operator=(McpClientSet&&) = default;
  ~McpClientSet();

  std::vector<McpServerEntry> entries;
  std::filesystem::path project;  // the working folder of stdio servers
  std::filesystem::path root;     // the repository root found from it
  std::optional<std::filesystem::path> home;  // none: no file of yours, no kept yes
  // The project's file, when one was found (and read as servers) and there is
  // a home folder to keep a yes in.
  std::optional<McpProjectState> project_file;
  bool project_yes = false;       // the yes to the project's .mcp.json, as the task last read it
  ProjectYesCheck project_yes_now;
  ScriptsCheck scripts_check;  // none when the task keeps no trust answers for its folder
  std::vector<McpPluginServer> plugin_servers;  // in the order they joined
  PluginPinsNow plugin_pins_now;                // none: a plugin's server can't be checked, so it doesn't start
  EnvLookup env = process_env_handle;
  std::unordered_map<std::string, McpServerState> states;
  std::vector<std::string> warnings;  // from reading the settings files
  std::shared_ptr<const SigninKeeping> signins;  // none without a home folder
  std::shared_ptr<SigninNames> signin_names = std::make_shared<SigninNames>();
};

/// A set with no servers, whose environment lookups read the process's own
/// environment: a bare task's set.
std::shared_ptr<McpClientSet> mcp_servers_empty();

/// The task's servers as both files give them, none started: yours
/// (`mcp.json` in `home`), then the nearest .mcp.json from `working` up to
/// `root`, each name once (yours wins, with a note), with the notes of what
/// couldn't be read and the project file's state. Never fails. Blocking.
McpClientSet mcp_config_read(const std::filesystem::path& working, const std::filesystem::path& root,
                             const std::optional<std::filesystem::path>& home, const EnvLookup& lookup = process_env_handle);

/// Whether the plugin's files, as they are now, match the pins kept with the
/// person's yes, one for one and in order. Blocking.
bool trusted_pins_match(const McpPluginServer& server, const PluginPinsNow& pins_now);
/// None when `name` may start as far as its plugin goes (it is no plugin's,
/// or its plugin is as the person said yes to); else why it doesn't start.
/// Blocking.
std::optional<std::string> mcp_plugin_server_trusted(const McpClientSet& set, std::string_view name);

const McpServerEntry* mcp_server_entry_find(const McpClientSet& set, std::string_view name);
/// A usable configured server: its settings read whole (no `expand_error`),
/// and the person's own or the project's while the task has the yes to them.
bool mcp_entry_usable(const McpClientSet& set, const McpServerEntry& entry);
/// Removes every entry named `name`; the others keep their order.
void mcp_entries_remove(McpClientSet& set, std::string_view name);
/// Removes every plugin-server record named `name`; the others keep their order.
void mcp_names_remove(McpClientSet& set, std::string_view name);
/// None when the project's stdio server `entry` may start as far as the
/// project files its command runs go (they are pinned as they are now, or it
/// is the person's own); else why it doesn't start. Blocking.
std::optional<std::string> mcp_stdio_scripts_trusted(const McpClientSet& set, const McpServerEntry& entry);

/// Brings the set's plugin servers in line with `found` (each entry with its
/// plugin record, in their plugins' order): a server whose plugin went or
/// changed is taken out, its live child stopped (SIGTERM, then SIGKILL to its
/// group when it hasn't ended within `kMcpChildGrace`: a wait of the calling
/// thread that ends when the group has); a new one
/// joins, marked the person's own, unless a configured server has its name,
/// which the note returned says. An unchanged one keeps its state. At task
/// start and each loading of the task's parts.
std::vector<std::string> mcp_plugin_servers_sync(McpClientSet& set,
                                                 std::vector<std::pair<McpServerEntry, McpPluginServer>> found);
/// How long a stdio server's group has to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kMcpChildGrace{500};

/// Stops the live stdio servers of the set, all at once: SIGTERM to each one's
/// process group, a wait that ends the moment the last group has no running
/// process left or at `kMcpChildGrace` after the signals, then SIGKILL to each
/// group still there (a server that ignored SIGTERM, or what of its group
/// outlived it); then empties
/// `states`, dropping every connection. Blocks the calling thread for at most
/// the grace; runs when the set is discarded, and only then (every host closes
/// its task's servers first, so there is seldom anything left to stop).
void mcp_children_stop(McpClientSet& set);

/// The live connection of `name`; none when it has no state or isn't live.
McpConnection* mcp_connected_find(const McpClientSet& set, std::string_view name);
/// What a call, a mention or a prompt of `name` is told when it has no live
/// connection: "the MCP server {name} isn't running".
std::string mcp_not_running_words(std::string_view name);
/// The one live server that lists a tool named `tool`; none for none or two.
std::optional<std::string> mcp_server_with_tool(const McpClientSet& set, std::string_view tool);

/// What the program tells every server in its initialize request: the same
/// for all servers and transports, offering none of the client capabilities.
struct McpClientInfo {
  std::string protocol_version = "2026-07-28";
  Json capabilities = Json::object();
  std::string name = "tovrin-rozadu";
  std::string version = "0.1.0";
  /// The initialize request's params.
  Json initialize_params() const;
};

/// What a connect gives: `ok` with no text (it was live), `ok` with the started
/// text, or not `ok` with the reason for the person and the model; or
/// `stopped`, with no text, when the stop came before the server was up.
struct ConnectOutcome {
  bool ok = false;
  std::optional<std::string> text;
  bool stopped = false;
};
/// Finds the server live or starts it: the gate, the child, the handshake and
/// the tool list within 30 s, then its offers. Runs on the task's flow and owns
/// `set` meanwhile. The start races `stop`: a stopped one ends its child's group
/// and its connection at once and leaves the name map as it was, so the next
/// use tries again.
Task<ConnectOutcome> connect_mcp_servers(McpClientSet& set, std::string name, StopSignal stop);

/// "it wants you signed in", or "its handshake failed: {detail}" from the
/// error's text.
std::string mcp_handshake_words(std::string_view error_text);
/// The words for a call's error.
std::string mcp_error_text(const jsonrpc::CallError& error);

/// Appends one standard-error line to `kept` (the oldest dropped past 12).
void mcp_kept_line_add(KeptLines& kept, std::string_view line);
/// How the child ended (waiting at most 500 ms), with its last three lines:
/// "it ended with exit 3, saying: a / b / c"; `fallback` when it still runs.
/// An ended child is left unreaped for the stop of its group that follows.
Task<std::string> mcp_child_end_text(McpChild& child, std::string fallback);
/// Closes the connection (at most 2 s), then stops the child's group.
Task<void> mcp_server_close(McpConnection& connection);

/// A call's result in three parts, and how the server ended when it did.
struct McpResultText {
  std::string text;
  std::string label;
  std::optional<std::string> ended;
  bool ok = false;
};
/// The failure result of a text: the label its first line, in the person's words.
McpResultText text_first_line(std::string text);
/// A tool's result ("content", "structuredContent", "isError") as text.
McpResultText mcp_result_to_text(std::string_view server, std::string_view tool, const Json& result);

/// A call whose connection failed: the server is closed and marked ended.
Task<McpResultText> mcp_server_end_during_call(McpClientSet& set, std::string server, std::string tool,
                                               jsonrpc::CallError error);
/// Writes one record line of the task's: its kind and its fields.
using McpRecordWriter = std::function<void(std::string_view kind, Json fields)>;
/// Closes every live server, a child (waited for) or a connection over HTTP,
/// and marks it ended with "the task ended"; then writes one "mcp" record line
/// for each ({"server", "ended": "the task ended"}) through `record`, in the
/// byte order of their names. A failed or ended state is only dropped.
Task<void> mcp_servers_stop_all(McpClientSet& set, McpRecordWriter record);

/// Tells the server to stop working on the request `id` ("notifications/cancelled"
/// with `reason`), waiting at most 2 s for the notice to go; nothing is awaited
/// from the server and the connection stays as it was.
Task<void> mcp_cancel_notice(std::shared_ptr<jsonrpc::Peer> peer, std::int64_t id, std::string reason);

/// A tools/call: the request's answer raced against the time-out and the stop.
/// `arguments` is sent as it is (an object). Gives the result text.
Task<McpResultText> mcp_tool_call(McpClientSet& set, std::string server, std::string tool, Json arguments,
                                  StopSignal stop);

}  // namespace tovrin::agent::mcp
