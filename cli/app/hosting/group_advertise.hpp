// While `tovrin host` serves private groups, each group with an open pairing code is
// announced on the local network, so that `tovrin group join` nearby finds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/app/hosting/host_checks.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/mdns.hpp"

namespace tovrin::app::hosting {

struct GroupAdvertiseSettings {
  /// This computer's name, as the announcement shows it.
  std::string computer;
  /// Prints a finished line: to standard error when `to_stderr`.
  std::function<void(const std::string& line, bool to_stderr)> print;
  std::chrono::milliseconds tick{2000};
  net::MdnsNet* mdns = nullptr;  // the system's multicast when null
};

/// Every tick (the first at once): when the endpoint's first IPv4 port changed, every
/// announcement is withdrawn; then each group with an open code that isn't announced is
/// announced ("[<stamp>] (o_o)  private group <name> is open for pairing on this network"),
/// and each announced group whose code closed is withdrawn. Runs until cancelled; the
/// announcements still live are withdrawn then.
Task<void> group_advertise_task(std::vector<std::string> groups, net::EndpointSlot slot, std::filesystem::path home,
                                GroupAdvertiseSettings settings);
/// Starts `group_advertise_task` on `ex` with the served groups, the endpoint,
/// the home folder and the settings; its handle.
HostTaskHandle group_advertise_start(Executor ex, std::vector<std::string> groups, net::EndpointSlot slot,
                                     std::filesystem::path home, GroupAdvertiseSettings settings);

}  // namespace tovrin::app::hosting
