// The address lookup: computers publish where they can be reached under their node id,
// and others ask for it. The service speaks plain HTTP:
//   PUT  {service}/v1/nodes/{node id hex}  body {"addr":<endpoint address JSON>,"at":<unix ms>},
//        header x-tovrin-signature: base64 of the Ed25519 signature of
//        "tovrin-lookup-publish" + the body, by the node key
//   GET  {service}/v1/nodes/{node id hex}  200 with the endpoint address JSON, or 404
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::net {

/// The lookup service's own address.
inline constexpr std::string_view kBuiltInLookup = "https://lookup.tovrin.net";
inline constexpr std::string_view kLookupPublishContext = "tovrin-lookup-publish";
/// What a lookup that finds nothing for the id fails with (the service and DNS alike).
inline constexpr std::string_view kLookupKnowsNone = "the address lookup knows no computer with that id";

/// TOVRIN_ADDRESS_LOOKUP when it holds an http:// or https:// address, else the built-in
/// one; read at each call. Trailing slashes are dropped.
std::string lookup_service_address();

/// The publish request's body and its signature header value.
struct SignedPublish {
  std::string body;
  std::string signature;
};
SignedPublish lookup_publish_body(const SecretKey& key, const EndpointAddress& addr, std::int64_t at_unix_ms);

/// Publishes `addr` under the key's node id. 10 s at most.
Task<Status> lookup_publish(http::Client& client, const SecretKey& key, const EndpointAddress& addr);
/// Where the computer `id` said it can be reached. 10 s at most. Fails with "the address
/// lookup knows no computer with that id" when it has none.
Task<Result<EndpointAddress>> lookup_find(http::Client& client, const NodeId& id);

}  // namespace tovrin::net
