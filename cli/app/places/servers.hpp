// The person's own OpenAI-compatible servers: `code/servers.json`, turning a
// typed address into a server record (never with a key in it), and the names a
// computer set up for private groups only may use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovrin::places {

struct Server {
  std::string name;
  std::string address;
  std::optional<std::string> key_env;
  std::optional<std::uint32_t> window;
  bool operator==(const Server&) const = default;
};

struct ServersFile {
  std::vector<Server> servers;
  std::vector<std::string> allowed;
};

/// What follows `/model add`.
struct ModelAddArgs {
  std::string address;
  std::optional<std::uint32_t> window;
  std::optional<std::string> key_env;
};

std::filesystem::path servers_path(const std::filesystem::path& home);

/// The file read strictly; missing, unreadable or damaged reads as empty. Blocking.
ServersFile servers_load(const std::filesystem::path& home);
/// The file as text: pretty JSON, "allowed" only when not empty, no final line feed.
std::string servers_text(const ServersFile& file);
/// What adding a server would keep, without writing anything: the record as it
/// would be stored, and whether it would change a saved record of the same
/// name. Refuses what servers_add refuses. Blocking.
struct ServerAddition {
  Server stored;
  bool changes_saved = false;
};
Result<ServerAddition> servers_add_preview(const std::filesystem::path& home, std::string_view address,
                                           std::optional<std::uint32_t> window, std::optional<std::string> key_env);
/// Adds a server, or updates the one with the same name, under the file's lock
/// (0600, written whole), so servers added by tovrins running at once are all
/// kept. A servers.json that exists but cannot be read is never overwritten:
/// that is an error. "couldn't keep your servers …" when writing fails. Blocking.
Result<Server> servers_add(const std::filesystem::path& home, std::string_view address,
                           std::optional<std::uint32_t> window, std::optional<std::string> key_env);
/// Puts a name on the allowed list (once). The same refusal for an unreadable
/// file. Blocking.
Status servers_allow_name(const std::filesystem::path& home, std::string_view name);
/// (name, address) for a typed address, or the person's words.
Result<std::pair<std::string, std::string>> server_address_check(std::string_view text);
/// The words after `/model add`.
Result<ModelAddArgs> model_add_args(std::string_view text);
/// The address without a final "/v1" (and trailing "/"), its query kept.
std::string server_root_address(std::string_view address);

}  // namespace tovrin::places
