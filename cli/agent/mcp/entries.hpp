// MCP server entries: the reader of the settings files (~/.tovrin/mcp.json, a
// project's .mcp.json) with their ${NAME} references, and the loading of both
// files for a task. The reader is pure; the loader reads files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent::mcp {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  Pairs env;  // in byte order of the names
  bool operator==(const StdioTransport&) const = default;
};
struct HttpTransport {
  std::string url;
  Pairs headers;  // in byte order of the names
  bool operator==(const HttpTransport&) const = default;
};
using McpTransport = std::variant<StdioTransport, HttpTransport>;

struct McpOAuthSettings {
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> redirect_uri;
  std::optional<std::uint16_t> callback_port;
  bool operator==(const McpOAuthSettings&) const = default;
};

/// One configured server.
struct McpServerEntry {
  std::string name;
  std::string description;
  std::vector<std::string> env_names;
  McpTransport transport;
  std::optional<std::string> expand_error;
  std::optional<McpOAuthSettings> oauth;
  std::chrono::seconds timeout{120};
  bool personal = false;
  bool operator==(const McpServerEntry&) const = default;
};

/// Gives an environment variable's value, or none.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
/// This program's environment; a value that isn't valid UTF-8 reads as unset.
std::optional<std::string> process_env_handle(std::string_view name);

struct McpConfig {
  std::vector<McpServerEntry> entries;  // in byte order of the names
  std::vector<std::string> warnings;
};

/// A server's name: 1 to 64 of ASCII letters, digits, ".", "-" and "_".
bool server_name_ok(std::string_view name);
/// An environment variable's name: a letter or "_", then letters, digits and "_".
bool variable_name_ok(std::string_view name);

/// Reads one settings file's text: its servers, and a warning for each one left
/// out; a failure text when it isn't JSON or holds no object of servers.
std::variant<McpConfig, std::string> mcp_config_parse(std::string_view text, bool personal, const EnvLookup& lookup);

/// Expands the ${NAME} and ${NAME:-default} references of `value`, adding the
/// names asked for to `env_names`; a failure text when one can't be expanded.
std::variant<std::string, std::string> expand_env_refs(std::string_view value, const EnvLookup& lookup,
                                                       std::vector<std::string>& env_names);
/// Index 0 of the variant above is the expanded text, index 1 the failure.
inline constexpr std::size_t kExpanded = 0;

/// The "oauth" value: none, settings, or a failure text.
std::variant<std::monostate, McpOAuthSettings, std::string> mcp_oauth_settings_parse(const json::Json* value);

/// The last component of `text` read as a path, or the whole text without one.
std::string file_name_or_text(std::string_view text);

/// The project's file as seen from `working`: "../" for each folder of
/// `working` below the file's folder, then ".mcp.json"; ".mcp.json" when
/// `working` isn't inside that folder. Pure.
std::string mcp_project_file_shown(const std::filesystem::path& file, const std::filesystem::path& working);

/// "~/.tovrin/mcp.json": the person's file, as it is shown.
inline constexpr std::string_view kOwnFileShown = "~/.tovrin/mcp.json";

}  // namespace tovrin::agent::mcp
