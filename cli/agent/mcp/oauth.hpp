// OAuth 2.0 for an MCP server reached over HTTP: the server's sign-in details
// found (protected-resource and authorization-server metadata), this program
// registered as a client, the authorization code with PKCE (S256 only), and
// the tokens it is exchanged and renewed for. No redirect is ever followed and
// no token or code appears in an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/mcp/signin_http.hpp"

namespace tovrin::agent::mcp {

/// A PKCE pair: the verifier (43 characters of base64url from 32 random
/// bytes) and its S256 challenge.
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
PkcePair pkce_s256_new();
/// BASE64URL(SHA-256(verifier)), without padding.
std::string pkce_s256_challenge(std::string_view verifier);
/// 32 random bytes as base64url: a state or a verifier.
std::string oauth_random_text();

/// What the authorization server says of itself.
struct OAuthServerMetadata {
  std::optional<std::string> issuer;  // none when the server gave none (or null)
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::vector<std::string>> challenge_methods;  // code_challenge_methods_supported
  std::optional<std::string> jwks_uri;         // kept, not used
  std::optional<std::vector<std::string>> scopes_supported;
  std::optional<std::vector<std::string>> response_types_supported;
  json::Json others = json::Json::object();  // whatever else the server published, kept as it came
};

/// The metadata from the server's JSON object: none without both endpoints.
std::optional<OAuthServerMetadata> oauth_metadata_read(const json::Json& m);
/// The metadata as kept: the known keys in their order (null for what the
/// server didn't give), then the others.
json::OrderedJson oauth_metadata_json(const OAuthServerMetadata& m);

/// Finds the sign-in details of the MCP server at `server_url`: its
/// protected-resource metadata names the authorization server (else the
/// server's own origin stands for it), whose metadata is read from
/// /.well-known/oauth-authorization-server, then /.well-known/openid-configuration.
/// None when neither publishes any. On the caller's flow.
Task<Result<std::optional<OAuthServerMetadata>>> oauth_discover(SigninHttpClient& client, std::string server_url);

/// Registers this program as a public client (no secret) for `redirect`,
/// asking for `scopes` (none: no "scope"); gives the client id.
Task<Result<std::string>> oauth_register(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                         std::string redirect, std::string client_name, std::vector<std::string> scopes);
/// The registration request's body.
std::string registration_body(const std::string& client_name, const std::string& redirect,
                              const std::vector<std::string>& scopes);

/// The sign-in page's address: response_type code, the client id, the
/// redirect, the S256 challenge, the state and the scopes (when any).
std::string oauth_authorize_address(const OAuthServerMetadata& metadata, std::string_view client_id,
                                    std::string_view redirect, std::string_view challenge, std::string_view state,
                                    const std::vector<std::string>& scopes);

/// What a token answer gives. `expires_at_ms` from "expires_in" and `now_ms`.
struct McpTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at_ms;
  std::string token_type = "bearer";             // lower-cased as read
  std::optional<std::vector<std::string>> scope;  // what the server says it granted
  json::Json others = json::Json::object();       // other fields of its answer, kept
};
/// The tokens of a token answer's JSON object (its "expires_in" left to the
/// caller, which knows the time): the type lower-cased, the scope split at
/// each blank, the other fields kept.
McpTokenResponse oauth_tokens_read(const json::Json& answer);

/// The code exchanged for tokens with the PKCE verifier.
Task<Result<McpTokenResponse>> oauth_code_exchange(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                              std::string client_id, std::string code, std::string verifier,
                                              std::string redirect, std::int64_t now_ms);
/// New tokens for a refresh token; a server that sends no new refresh token
/// leaves the old one to be kept.
Task<Result<McpTokenResponse>> oauth_refresh(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                             std::string client_id, std::string refresh_token, std::int64_t now_ms);

/// "a=b&c=d" with each name and value percent-encoded (RFC 3986 unreserved
/// characters kept).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
/// The pairs of a query or form body, decoded (percent escapes, "+" a space).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);
/// The value of the first pair named `name` in the address's query.
std::optional<std::string> sign_in_page_param(std::string_view address, std::string_view name);

}  // namespace tovrin::agent::mcp
