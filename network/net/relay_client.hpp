// A connection to one relay server, which passes QUIC packets between computers by node
// id when no direct path works. The relay protocol is this program's own: an HTTP/1.1
// upgrade ("tovrin-relay/1") on a TCP connection, then frames of one type byte, a 4-byte
// big-endian length and the payload:
//   1 challenge (relay): 32 random bytes
//   2 hello (us): our node id, then the Ed25519 signature of "tovrin-relay-hello" + challenge
//   3 welcome (relay): our TCP connection's address as the relay sees it ("1.2.3.4:5", "[::1]:5")
//   4 send (us): the destination's node id, then one packet
//   5 receive (relay): the sender's node id, then one packet
//   6 refused (relay): why, as text; the relay then closes
//   7 call (us): the destination's node id, then a punch's call (punch.hpp)
//   8 called (relay): the caller's node id, then its call
// The relay passes frames 4 and 7 on in the order they came, as 5 and 8, to the computer
// named, and drops them when it isn't connected. It also answers "where" notes
// (punch.hpp) over UDP at its own address and port number, with the address each came
// from: what a router in between made of the endpoint's UDP socket, which the TCP
// connection's address doesn't tell (a router that doesn't keep ports maps UDP
// elsewhere).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "network/net/quic.hpp"

namespace tovrin::net {

inline constexpr std::string_view kRelayUpgrade = "tovrin-relay/1";
inline constexpr std::string_view kRelayHelloContext = "tovrin-relay-hello";

namespace relay_frame {
inline constexpr std::uint8_t challenge = 1, hello = 2, welcome = 3, send = 4, receive = 5, refused = 6, call = 7,
                               called = 8;
/// The largest payload either side accepts.
inline constexpr std::size_t kMaxPayload = 64 * 1024;
}  // namespace relay_frame

/// Where a relay URL points: host, port and the upgrade's path.
struct RelayTarget {
  std::string host;
  std::string port;
  std::string path;
  bool tls = false;
};
/// Reads an http:// or https:// relay URL; the error says what is wrong.
Result<RelayTarget> relay_target_parse(std::string_view url);

/// Whether a relay connection is up, and how many attempts to reach it failed.
struct RelayLink {
  bool online = false;
  std::uint64_t failures = 0;
};

/// One relay connection, kept up (and made again after a loss, with a growing pause)
/// until `close`. Packets received go to the inbox, calls to the call inbox; `send` and
/// `call` queue a frame and never block. Every member may be used from any thread.
class RelayClient : public RelayPath, public std::enable_shared_from_this<RelayClient> {
 public:
  /// `on_welcome` runs (on any thread) each time the relay welcomes us, given the
  /// relay's UDP answerer (`answerer`).
  static std::shared_ptr<RelayClient> start(Executor executor, std::string url, const SecretKey& key,
                                            RelayInbox inbox,
                                            std::function<void(std::optional<UdpAddr>)> on_welcome = {},
                                            RelayInbox calls = {});
  ~RelayClient() override;

  const std::string& url() const { return url_; }
  /// True while the relay has welcomed us.
  bool is_online() const { return link_.get().online; }
  /// Ends once the relay has welcomed us, or with the failure of the next attempt that
  /// fails first. No time limit of its own.
  Task<Status> ready() const;
  /// Our address as the relay saw it at the last welcome: the TCP connection's, which
  /// says nothing of where a router maps our UDP socket (ask the answerer for that).
  std::optional<std::string> observed() const;
  /// Where the relay answers "where" notes (punch.hpp): the address its TCP connection
  /// reached, at the same port number, over UDP. Known once it was reached.
  std::optional<UdpAddr> answerer() const;
  /// Why the last attempt to reach the relay failed, if it did.
  std::optional<std::string> last_failure() const;

  void send(const NodeId& to, std::string packet) override;
  void call(const NodeId& to, std::string call) override;
  /// Ends the connection for good. Idempotent.
  void close();

  struct State;

 private:
  RelayClient() = default;
  std::string url_;
  Watch<RelayLink> link_{RelayLink{}};
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::net
