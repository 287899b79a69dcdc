// A JSON-RPC link over MCP's streamable HTTP: each message POSTed to the
// server's address, its answers read from a JSON body or an event stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http_types.hpp"
#include "base/jsonrpc/peer.hpp"
#include "base/runtime.hpp"
#include "cli/agent/mcp/entries.hpp"
#include "cli/agent/mcp/signins.hpp"

namespace tovrin::agent::mcp {

/// A kept sign-in a link sends as its Bearer token and renews once when the
/// server answers 401, saving the new credentials through the server's
/// credential store (made with the kept sign-in's address and metadata).
struct LinkSignin {
  SigninCredentialStore store;
  McpCredentials credentials;
};

/// The link to `url` sending `headers` with every request, and the sign-in's
/// token when there is one. Follows no redirect.
std::unique_ptr<jsonrpc::Link> mcp_http_link(const Executor& ex, std::string url, http::Headers headers,
                                             std::optional<LinkSignin> signin = std::nullopt);

/// The streamable HTTP transport of an entry, with the kept sign-in when
/// there is one; or why it can't be made: the address names this program's
/// own service, a header's name isn't valid, or its value can't be sent.
std::variant<std::unique_ptr<jsonrpc::Link>, std::string> mcp_http_transport(const Executor& ex, const HttpTransport& web,
                                                                            std::optional<LinkSignin> signin);

/// The headers named in lower case, those differing only in letter case sent once:
/// the later value, at the place of the first. Pure.
http::Headers mcp_headers_once(http::Headers headers);

/// The port of this program's own services (9663, 9337) that a loopback
/// address names; none for any other address. Hosts are compared lower-cased.
std::optional<std::uint16_t> mcp_own_service_port(std::string_view url);

}  // namespace tovrin::agent::mcp
