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
#include "base/runtime.hpp"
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

/// Forgets the sign-in kept in `store` for the server `name` at `url`: whether
/// one was kept, or the store's error. Blocking.
Result<bool> mcp_signin_forget(const SigninKeeping& store, std::string_view name, std::string_view url);

/// A server's credentials, as the sign-in's OAuth code keeps them and takes
/// them back: the client id the server knows this program by, the last token
/// answer, the scopes recorded for the token, when it came and whose it is.
struct McpCredentials {
  std::string client_id;
  std::optional<McpTokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::int64_t> token_received_at;  // seconds since 1970; none when not known
  std::optional<std::string> issuer;
};

/// A kept sign-in: the server's address as configured, its authorization
/// server's details, and its credentials (none: signed out of them).
struct McpSignin {
  std::string url;
  OAuthServerMetadata metadata;
  std::optional<McpCredentials> credentials;
};
/// The record's compact JSON, the keys in their fixed order.
std::string mcp_signin_json(const McpSignin& signin);
/// The record from its text; why not when it isn't one (trailing text other
/// than white space, missing endpoints, client id, token or token type).
Result<McpSignin> read_kept_signin(std::string_view text);
/// The kept sign-in of a server, only when it has credentials and its address
/// is byte for byte `url`. Blocking.
std::optional<McpSignin> mcp_signin_load(const SigninKeeping& store, std::string_view name, std::string_view url);
/// Whether `mcp_signin_load` finds a sign-in for that server. Blocking.
bool mcp_signin_kept(const SigninKeeping& store, std::string_view name, std::string_view url);

/// The credential store of one server, made for one sign-in or one connection:
/// the OAuth code loads, saves and clears that server's credentials through
/// it. It holds no credentials itself; each operation goes to the store on the
/// blocking pool.
class SigninCredentialStore {
 public:
  SigninCredentialStore(std::string store_name, std::string url, OAuthServerMetadata metadata,
                        std::shared_ptr<const SigninKeeping> store);

  /// The server's credentials: none when nothing usable is kept under the
  /// store name (unreadable, another address, no credentials); an error only
  /// when the blocking pool fails.
  Task<Result<std::optional<McpCredentials>>> load() const;
  /// Keeps `credentials` whole, with this store's address and metadata.
  Task<Status> save(McpCredentials credentials) const;
  /// Forgets what is kept under the store name.
  Task<Status> clear() const;

  const std::string& store_name() const { return store_name_; }
  const std::string& url() const { return url_; }
  const OAuthServerMetadata& metadata() const { return metadata_; }

 private:
  std::string store_name_;
  std::string url_;
  OAuthServerMetadata metadata_;
  std::shared_ptr<const SigninKeeping> store_;
};

}  // namespace tovrin::agent::mcp
