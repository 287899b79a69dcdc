// What hosting shows of its keeper: one time-stamped line per keeper event, and
// endpoint.json rewritten (whole, by rename) whenever the endpoint listens again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "network/net/keeper.hpp"
#include "network/net/mdns.hpp"

namespace tovrin::net {

/// The event's line, without time stamp or line feed.
std::string keeper_notice_line(const KeeperEvent& event);
/// "[1700000000.123]": wall-clock seconds with three decimals, the stamp that
/// begins every line hosting prints. Pure.
std::string time_stamp(std::uint64_t now_ms);
/// The stamp, one blank, the line and a line feed.
std::string stamped_line(std::string_view line, std::uint64_t now_ms);

/// Writes the endpoint's current address to `endpoint.json` in `home`, whole.
Status write_endpoint_json(const std::filesystem::path& home, const NetEndpoint& endpoint);

/// What the watch uses of hosting. Each may be left empty.
struct ListeningWatchHooks {
  /// Prints one finished line (with its line feed) to standard output, or to standard
  /// error when `to_stderr`.
  std::function<void(const std::string& line, bool to_stderr)> print;
  /// Appends a `network` event (port, rebound) to the host's event log.
  std::function<void(std::optional<std::uint16_t> port, bool rebound, std::uint64_t at_ms)> network_event;
  /// Whether this host announces itself on the local network (it listens for its
  /// private groups): at the start, and again each time it listens again.
  bool announce_host = false;
  /// Where the announcements go; the system's multicast unless a test gives a bus.
  MdnsNet* mdns = nullptr;
};

/// Announces this host on the local network; on failure prints the time-stamped
/// "your private groups' computers may not find this one" line and gives nothing.
std::optional<Announcement> announce_host_on_lan(const NetEndpoint& endpoint,
                                                 const std::function<void(const std::string&, bool)>& print,
                                                 MdnsNet& net = mdns_system_net());

/// Handles the keeper's events until the keeper ends (its events closed) or the watch
/// is cancelled, then withdraws the announcement: the line, endpoint.json rewritten in
/// each of `folders` (the home folder, and the engine's folder for hosting) after
/// `ListeningAgain`, the event log for the two "network changed" events. The endpoint
/// is read from `slot` at each event.
Task<void> listening_watch(std::shared_ptr<KeeperEvents> events, EndpointSlot slot,
                           std::vector<std::filesystem::path> folders, ListeningWatchHooks hooks);

}  // namespace tovrin::net
