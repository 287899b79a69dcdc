// Finding computers on the local network by mDNS with DNS-SD service records: this
// computer announcing itself (as a host, or as offering a private group to join),
// and browsing for the computers of known node ids or for groups open nearby.
//
// Everything heard here is a hint. An answer says where a computer may be reached;
// who it is rests on the node id, which the peer-to-peer handshake proves when it is
// dialled. Every failure of a browse is soft.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "network/net/quic.hpp"

namespace tovrin::net {

class NetEndpoint;

inline constexpr std::string_view kMdnsHostService = "_tovrin-host._udp.local.";
inline constexpr std::string_view kMdnsGroupService = "_tovrin-grove._udp.local.";

/// One packet heard, with the interface it came in on and who sent it.
struct MdnsHeard {
  std::string bytes;
  int interface = 0;
  UdpAddr from;
};

/// One responder's place on the network: where its packets go and come from. The real
/// one is a UDP socket on port 5353 joined to 224.0.0.251 on every interface; tests
/// use an in-process bus. Used by the responder's own thread only, except `wake`.
class MdnsLink {
 public:
  virtual ~MdnsLink() = default;
  /// Sends one packet to the group on `interface`, or on every interface when it is
  /// absent. Failures are ignored (discovery is best effort).
  virtual void send(std::string_view packet, std::optional<int> interface) = 0;
  /// Sends one packet to one address (an answer to a one-shot query).
  virtual void send_to(std::string_view packet, const UdpAddr& to, int interface) = 0;
  /// Waits up to `timeout` for a packet; nothing when none came or `wake` was called.
  virtual std::optional<MdnsHeard> receive(std::chrono::milliseconds timeout) = 0;
  /// Ends a `receive` in progress (or the next one) early. Any thread.
  virtual void wake() = 0;
  /// The interfaces multicast goes out on, and this computer's IPv4 addresses on each.
  virtual std::map<int, std::vector<boost::asio::ip::address_v4>> interfaces() = 0;
};

/// Opens links: the system's sockets, or a test bus.
class MdnsNet {
 public:
  virtual ~MdnsNet() = default;
  virtual Result<std::unique_ptr<MdnsLink>> open() = 0;
};

/// Real multicast on this computer's network interfaces, port 5353.
MdnsNet& mdns_system_net();

/// A service as a browse resolved it: its records and the addresses its host gave.
struct MdnsResolved {
  std::string full_name;  // instance, '.', service type
  std::string host;       // the SRV target
  std::uint16_t port = 0;
  /// The TXT properties; a key without a value, or whose value isn't UTF-8, reads as "".
  std::map<std::string, std::string> txt;
  std::vector<boost::asio::ip::address> addrs;
};

class MdnsResponder;

/// Kept for as long as this computer should stay announced. Dropping it withdraws the
/// record (the goodbye mDNS defines) and stops its responder; failures are ignored.
struct Announcement {
  std::string full_name;
  std::shared_ptr<MdnsResponder> responder;
  Announcement() = default;
  Announcement(Announcement&&) noexcept = default;
  Announcement& operator=(Announcement&& other) noexcept;
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;
  ~Announcement();
};

using TxtProperties = std::vector<std::pair<std::string, std::string>>;

/// What the announcer needs of an endpoint: its node id and its bound sockets in order.
struct AnnounceFrom {
  NodeId node{};
  std::vector<UdpAddr> sockets;
};
AnnounceFrom announce_from(const NetEndpoint& endpoint);

/// Announces a service of `service_type` on the port of the first IPv4 socket, on host
/// "tovrin-<12 hex digits of the node id>.local.", with the addresses of each
/// interface it goes out on. Errors: no IPv4 socket; "starting mDNS"; "describing this
/// computer for mDNS" (a property breaking the TXT rules); "saying where this computer
/// is on the network".
Result<Announcement> mdns_announce(std::string_view service_type, std::string_view instance, const TxtProperties& txt,
                                   const AnnounceFrom& from, MdnsNet& net = mdns_system_net());
/// The host record: "tovrin host <12 hex digits>" with the one property `node`.
Result<Announcement> mdns_announce_host(const AnnounceFrom& from, MdnsNet& net = mdns_system_net());

/// The character rule of a group record's instance name: every character that isn't an
/// ASCII letter, digit or space becomes '-' (before the cut to 60 characters).
std::string group_mdns_instance_name(std::string_view text);
/// The group record: "<group> on <machine>" made safe and cut to 60 characters, with
/// the properties grove, machine (cut to 60 characters) and node.
Result<Announcement> mdns_announce_group(std::string_view group, std::string_view machine, const AnnounceFrom& from,
                                         MdnsNet& net = mdns_system_net());

/// The direct addresses a resolved service offers: its IPv4 addresses with its port,
/// ascending. IPv6 is not used.
std::vector<UdpAddr> mdns_peer_from_info(const MdnsResolved& service);
/// A node id read from a `node` property: hexadecimal (either case) of exactly 32
/// bytes that is a valid Ed25519 public key; nothing otherwise.
std::optional<NodeId> mdns_node_read(std::string_view text);

/// Computers found by node id, each with its direct addresses.
using FoundHosts = std::map<NodeId, std::set<UdpAddr>>;
/// Browses for host records of the `wanted` computers for up to `wait`, ending early
/// once every wanted computer was heard. Never fails: a browse that can't run finds
/// nothing. An empty `wanted` returns at once.
Task<FoundHosts> pairing_browse_hosts(std::set<NodeId> wanted, std::chrono::milliseconds wait,
                                      MdnsNet& net = mdns_system_net());

/// One computer found offering a group to join.
struct NearbyGroup {
  std::string grove;
  std::string machine;
  NodeId node{};
  std::set<UdpAddr> addrs;  // never empty
};
/// Looks for group records for the whole `wait`; sorted by group name then machine
/// name as bytes. Fails only with "starting mDNS" or "looking for private groups".
Task<Result<std::vector<NearbyGroup>>> find_groups_nearby(std::chrono::milliseconds wait,
                                                          MdnsNet& net = mdns_system_net());

}  // namespace tovrin::net
