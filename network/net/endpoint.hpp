// This computer's endpoint on the peer-to-peer network: the relay choice, the options of
// one bind, the bound endpoint, and its address as JSON.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <compare>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "network/net/quic.hpp"

namespace tovrin::net {

enum class RelayMode { tovrin, n0, off };

/// "tovrin", "n0" or "off" exactly; anything else: "relays must be tovrin, n0 or off, not "x"".
Result<RelayMode> net_relays_option_parse(std::string_view word);

/// The system's own relay server.
inline constexpr std::string_view kBuiltInRelay = "https://relay.tovrin.net";
/// The transport's default public relays.
std::vector<std::string> default_public_relays();

/// The relays handed to the transport.
struct RelaySetting {
  enum class Kind { none, defaults, custom };
  Kind kind = Kind::none;
  std::vector<std::string> urls;  // every relay in use, in order
  bool operator==(const RelaySetting&) const = default;
};

/// The relays for a mode. `tovrin` reads TOVRIN_RELAYS at each call: its comma-separated
/// URLs when it names any, else the built-in relay and the public ones. A bad entry:
/// "TOVRIN_RELAYS: " and the URL's fault.
Result<RelaySetting> net_relay_map(RelayMode mode);
/// Checks one relay URL as the relay client reads it (`relay_target_parse`: http or
/// https, a host, a port that fits); the error says what is wrong.
Status relay_url_check(std::string_view url);

struct EndpointOptions {
  SecretKey secret_key{};
  std::vector<std::string> alpns;  // accepted protocols; empty: dial out only
  RelayMode relay_mode = RelayMode::tovrin;
  bool address_lookup = false;
  std::optional<std::uint16_t> ipv4_port;
};

/// Where a computer can be reached: its node id, relay URLs and direct addresses.
/// An address of a transport of another kind, by its number: kept with the address and
/// written back as it came, never dialled by this endpoint.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  auto operator<=>(const CustomAddr&) const = default;
};

struct EndpointAddress {
  NodeId id{};
  std::vector<std::string> relays;
  std::vector<UdpAddr> direct;
  std::vector<CustomAddr> custom;
  bool operator==(const EndpointAddress&) const = default;
};

/// The compact JSON form: {"id":"<hex>","addrs":[{"Relay":"url"},{"Ip":"1.2.3.4:5"},
/// {"Custom":{"id":7,"data":[1,2]}}]}, each entry once, relays first, then direct
/// addresses in address order, then custom ones.
std::string address_text(const EndpointAddress& addr);
/// Reads that form back; nothing for anything else.
std::optional<EndpointAddress> net_endpoint_addr_parse(std::string_view text);

/// The bound endpoint. Copies share it; it closes when the last copy is dropped or on
/// `close`. Every member may be used from any thread.
class NetEndpoint {
 public:
  NetEndpoint() = default;

  const NodeId& node_id() const;
  const EndpointOptions& options() const;
  const RelaySetting& relays() const;
  /// The current address: node id, home relay (if any) and the direct addresses.
  EndpointAddress addr() const;
  /// The bound sockets, IPv4 first.
  std::vector<UdpAddr> local_addrs() const;
  QuicEndpoint& quic() const;

  /// Dials the computer at `to` under `alpn`: every direct address at once, the first
  /// that answers wins. No time limit of its own.
  Task<Result<Connection>> dial(const EndpointAddress& to, std::string alpn) const;
  /// Ends when the home relay is reached (at once without relays).
  Task<void> online() const;
  /// Tells the endpoint that the network changed: it looks at its paths again.
  void network_changed() const;
  void close() const;
  bool is_closed() const;

  explicit operator bool() const { return inner_ != nullptr; }
  bool same_as(const NetEndpoint& other) const { return inner_ == other.inner_; }

  struct Inner;
  explicit NetEndpoint(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

/// The watched slot holding a kept endpoint: replaced whole after a re-bind; readers
/// take a copy or wait for a replacement.
using EndpointSlot = Watch<NetEndpoint>;

/// Binds an endpoint with `options`. Fails with the relay setting's error, or with
/// "binding the peer-to-peer endpoint failed: " and the transport's words.
Task<Result<NetEndpoint>> net_endpoint_bind(EndpointOptions options);
/// `net_endpoint_bind` with no fixed port.
Task<Result<NetEndpoint>> net_endpoint_start(const SecretKey& key, const std::vector<std::string>& alpns,
                                             RelayMode mode, bool address_lookup);
/// Waits for the endpoint to come online, at most `limit` (10 s in the opening pattern);
/// never fails. Not waited at all with relays off.
Task<void> net_endpoint_online_wait(const NetEndpoint& endpoint,
                                    std::chrono::steady_clock::duration limit = std::chrono::seconds(10));
/// The endpoint's current address as compact JSON.
std::string net_endpoint_addr_json(const NetEndpoint& endpoint);

}  // namespace tovrin::net
