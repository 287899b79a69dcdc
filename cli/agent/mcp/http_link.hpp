// A JSON-RPC link over MCP's streamable HTTP: each message POSTed to the
// server's address, its answers read from a JSON body or an event stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_types.hpp"
#include "base/jsonrpc/peer.hpp"
#include "base/runtime.hpp"

namespace tovrin::agent::mcp {

/// The link to `url` sending `headers` with every request. Follows no redirect.
std::unique_ptr<jsonrpc::Link> mcp_http_link(const Executor& ex, std::string url, http::Headers headers);

/// The port of this program's own services (9663, 9337) that a loopback
/// address names; none for any other address. Hosts are compared lower-cased.
std::optional<std::uint16_t> mcp_own_service_port(std::string_view url);

}  // namespace tovrin::agent::mcp
