// The end-to-end tests run in a network namespace of their own that holds only
// loopback, so nothing a test starts (mDNS announcements and browses, lookups of
// relays and servers) reaches the machine's real network.
#pragma once

#include <optional>
#include <string>

namespace tovrin::testing {

/// The machine's own network namespace, as a path `nsenter --net=` takes, while
/// these tests run in one of their own; nullopt when they couldn't leave it (not
/// root), and then they run on the machine's network as before. For the one step
/// that must reach a package registry: installing the npm clients.
const std::optional<std::string>& outside_network();

}  // namespace tovrin::testing
