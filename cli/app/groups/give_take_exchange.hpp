// The give-and-take exchange between the owner's own computers over the host
// protocol: the route a hosting computer serves and the asking side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"

namespace tovrin::net {
class PeerClient;
}

namespace tovrin::app::groups {

/// Mounts POST /v1/groves/give-and-take (answering only the owner's own
/// computers). No clock: the system's.
void give_take_route(net::PeerRouter& router, std::filesystem::path home, std::function<std::uint64_t()> clock = {});
/// One exchange with one of the owner's computers, within 3 s; on any failure
/// the local file is unchanged.
Task<Status> give_take_exchange(std::filesystem::path home, std::uint64_t now_ms,
                                std::shared_ptr<net::PeerClient> client, net::EndpointAddress to);
/// Where the person's own computers in the named groups are (this one left
/// out): the seen address first, else the list's. Blocking.
std::vector<net::EndpointAddress> give_take_own_addresses(const std::filesystem::path& home,
                                                      const std::vector<std::string>& names, std::uint64_t now_ms);
/// Exchanges with each of them at once; their errors are dropped.
Task<void> give_take_exchange_all(std::filesystem::path home, std::uint64_t now_ms,
                                  std::shared_ptr<net::PeerClient> client, std::vector<net::EndpointAddress> own);

}  // namespace tovrin::app::groups
