// Where an MCP server's sign-in is kept: the sealed store is the command
// program's (it holds the key), reached through `SigninKeeping`; the kept
// record, its name in the store, and reading it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/mcp/oauth.hpp"

namespace tovrin::agent::mcp {

/// The sealed sign-in store as the command program hands it in. Every
/// operation is blocking file work: call it on the blocking pool.
struct SigninKeeping {
  std::function<std::optional<std::string>(std::string_view name)> load;
  std::function<Status(std::string_view name, std::string_view text)> keep;
  std::function<Result<bool>(std::string_view name)> forget;
  std::string describe;  // where sign-ins are kept, for the person
};

/// The names of servers a sign-in or sign-out was asked for in this task.
struct SigninNames {
  std::mutex mutex;
  std::set<std::string> names;  // guarded by mutex
};

/// "mcp-{name}-{16 hex digits}": the first 8 bytes of the SHA-256 of the
/// address trimmed of white space.
std::string mcp_signin_store_name(std::string_view name, std::string_view url);

/// A kept sign-in: the server's address as configured, its authorization
/// server's details, the client id it knows this program by, and the tokens.
struct McpSignin {
  std::string url;
  OAuthMetadata metadata;
  std::string client_id;
  McpTokenResponse tokens;
  std::optional<std::int64_t> received_at_s;  // seconds since 1970; none when not known
  std::vector<std::string> granted_scopes;  // as the token answer granted them
};
/// The record's compact JSON.
std::string mcp_signin_json(const McpSignin& signin);
/// The record from its text, or none when it isn't one (trailing text other
/// than white space, missing endpoints, client id or token).
std::optional<McpSignin> read_kept_signin(std::string_view text);
/// The kept sign-in of a server, only when its address is byte for byte
/// `url`. Blocking.
std::optional<McpSignin> mcp_signin_load(const SigninKeeping& store, std::string_view name, std::string_view url);
/// Whether `mcp_signin_load` finds a sign-in for that server. Blocking.
bool mcp_signin_kept(const SigninKeeping& store, std::string_view name, std::string_view url);
/// Replaces the kept sign-in. Blocking.
Status mcp_signin_save(const SigninKeeping& store, std::string_view name, const McpSignin& signin);

}  // namespace tovrin::agent::mcp
