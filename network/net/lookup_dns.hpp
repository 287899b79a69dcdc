// Finding a computer's address through the address lookup's DNS zone. The service keeps,
// for every computer that published, TXT records at
//   _tovrin.<node id in base32>.<zone>
// (RFC 4648 base32, lower case, no padding: 52 characters, so the id fits one label),
// one record per address, each one string: "relay=<relay URL>" or "addr=<ip:port>".
// The zone is the lookup service's host name; a service named by an IP address has none. Queries go over UDP to the first resolver
// of /etc/resolv.conf that answers; TOVRIN_TEST_DNS_RESOLVER ("ip:port") names another
// one instead, for tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::net {

inline constexpr const char* kTestResolverVariable = "TOVRIN_TEST_DNS_RESOLVER";

/// The name whose TXT records hold `id`'s addresses in `zone`.
std::string lookup_dns_name(const NodeId& id, std::string_view zone);
/// The zone: the lookup service's host name.
std::string lookup_dns_zone();

/// A TXT query for `name` with the message id `query_id`.
std::string dns_txt_query(std::string_view name, std::uint16_t query_id);
/// The answer to a query with `query_id`: each TXT record's strings joined, in order.
/// An empty list when the name has no records; an error for an answer that is not one.
Result<std::vector<std::string>> dns_txt_answer(std::string_view message, std::uint16_t query_id);
/// The address of `id` from TXT record texts; entries it can't read are left out.
EndpointAddress lookup_dns_records(const NodeId& id, const std::vector<std::string>& records);

/// Looks `id` up in the zone. At most 10 s. Fails with "the address lookup knows no
/// computer with that id" when the zone has no address for it.
Task<Result<EndpointAddress>> lookup_find_dns(NodeId id);

}  // namespace tovrin::net
