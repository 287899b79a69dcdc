// QUIC between computers named by their node keys: one UDP endpoint, connections made
// by dialling a node id at an address or accepted from peers, and bidirectional streams
// on them. TLS 1.3 authenticates both sides by raw Ed25519 public keys, so a node id is
// proven by the handshake itself, never taken from what a peer says.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::net {

/// What a dial, an accept or a look through an endpoint that was closed fails with.
inline constexpr std::string_view kEndpointClosed = "the peer-to-peer endpoint is closed";

/// A computer's 32-byte Ed25519 public key.
using NodeId = std::array<std::uint8_t, 32>;
/// An Ed25519 secret key (its 32-byte seed).
using SecretKey = std::array<std::uint8_t, 32>;
using UdpAddr = boost::asio::ip::udp::endpoint;

/// The public key of a secret key.
NodeId node_id_of(const SecretKey& secret);
/// A node id as 64 lower-case hexadecimal digits.
std::string node_id_hex(const NodeId& id);

struct QuicOptions {
  SecretKey secret{};
  /// Application protocols accepted from incoming connections, in preference order;
  /// empty: nothing is accepted, the endpoint only dials out.
  std::vector<std::string> alpns;
  /// The IPv4 socket's address; absent: any address, a port the system picks.
  std::optional<UdpAddr> ipv4 = UdpAddr(boost::asio::ip::address_v4::any(), 0);
  /// The IPv6 socket's address (v6 only); absent: no IPv6 socket. A machine without IPv6
  /// simply gets none.
  std::optional<UdpAddr> ipv6 = UdpAddr(boost::asio::ip::address_v6::any(), 0);
};

/// How a connection ended.
struct CloseReason {
  bool by_peer = false;      // the other side closed it (else this side, or the transport)
  bool application = false;  // an application close (else a transport-level one)
  std::uint64_t code = 0;
  std::string reason;        // as sent; outside text, clean it before showing it
  /// "the other computer closed the connection (403: not on this host's allowlist)" and
  /// the like; the reason loses control characters.
  std::string text() const;
};

/// Whether the error (or one of its causes) says that the other side closed the connection.
bool closed_by_peer(const Error& error);

struct ConnState;
struct StreamState;
class EndpointCore;

/// A way to other computers through a relay server: packets addressed by node id.
/// `send` is called on the endpoint's strand and must not block; a packet it can't take
/// now is dropped (QUIC sends it again), as a full UDP socket would. `call` passes a
/// punch's call (punch.hpp) the same way; a relay that can't carry calls drops it.
class RelayPath {
 public:
  virtual ~RelayPath() = default;
  virtual void send(const NodeId& to, std::string packet) = 0;
  virtual void call(const NodeId& /*to*/, std::string /*call*/) {}
};

/// Where a relay hands the packets it receives for this endpoint: the sender's node id
/// (as the relay proved it) and the packet. Safe from any thread; after the endpoint is
/// gone, packets are dropped. Calls come the same way, to their own inbox.
using RelayInbox = std::function<void(std::shared_ptr<RelayPath> via, const NodeId& from, std::string packet)>;

/// Which way a connection's packets go now.
struct PathInfo {
  bool relayed = false;   // through a relay (else straight to the other computer)
  UdpAddr remote;         // where they go (for a relayed path, an address standing for the relay's)
  bool punching = false;  // both sides are still probing for a direct path
  /// Once a relayed connection has moved onto a direct path: how long after its first
  /// packet.
  std::optional<std::chrono::nanoseconds> direct_after;
  /// It left the direct path for the relay again (the direct one stopped answering).
  bool fell_back = false;
  bool closed = false;
  bool operator==(const PathInfo&) const = default;
};

/// One bidirectional stream: an Asio asynchronous read and write stream, so Beast can
/// run HTTP/1.1 on it. Reads give `eof` after the peer's end of data. Dropping the last
/// handle before both directions ended resets the stream. Operations may be started from
/// any thread; at most one read and one write at a time.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  Stream() = default;
  Stream(std::shared_ptr<StreamState> state, executor_type ex);
  executor_type get_executor() const { return executor_; }
  std::int64_t id() const;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, first](auto handler) { start_read(first, std::move(handler)); }, token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Copied at once (up to 256 KiB a call): the stream keeps sent data until acknowledged.
    std::size_t size = std::min<std::size_t>(boost::asio::buffer_size(buffers), 256 << 10);
    std::string data;
    data.resize_and_overwrite(
        size, [&](char* p, std::size_t n) { return boost::asio::buffer_copy(boost::asio::buffer(p, n), buffers); });
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, d = std::move(data)](auto handler) mutable { start_write(std::move(d), std::move(handler)); }, token);
  }
  /// Ends this side's data (sends the stream's end once what was written has gone).
  void shutdown_write();

  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

 private:
  template <class B, class Buffers>
  static B first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      B b = *it;
      if (b.size() != 0) return b;
    }
    return B();
  }
  void start_read(boost::asio::mutable_buffer buffer, Handler handler);
  void start_write(std::string data, Handler handler);

  struct Holder;
  std::shared_ptr<Holder> holder_;
  executor_type executor_;
};

/// A connection handle. Copies share the connection; it closes (code 0) when the last
/// handle and the last of its streams are gone.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnState> state);

  /// The peer's node id, as its handshake proved it.
  const NodeId& peer() const;
  /// The application protocol both sides agreed on.
  const std::string& alpn() const;
  /// The peer's address now (for a relayed path, an address standing for the relay's).
  UdpAddr remote() const;
  /// Whether the connection's packets go through a relay now. A connection dialled
  /// through a relay moves onto a direct path when the two computers punch one through
  /// their routers, and back to the relay when that path stops answering; it stays the
  /// one connection throughout.
  bool relayed() const;
  PathInfo path() const;
  /// Ends once the connection is on a direct path, no punch is under way any more, or it
  /// closed; gives the path then. Cancellation ends the wait (with the path as it is).
  Task<PathInfo> path_settled() const;

  /// Opens a new bidirectional stream; waits while the peer allows no more.
  /// Fails once the connection is closed. Cancellation ends the wait.
  Task<Result<Stream>> open_stream();
  /// The next stream the peer opened; fails once the connection is closed.
  Task<Result<Stream>> accept_stream();
  /// Closes the connection with an application code and reason (the peer sees both).
  void close(std::uint64_t code, std::string_view reason);
  /// Why the connection ended, or nothing while it is open.
  std::optional<CloseReason> close_reason() const;
  /// Ends once the connection has closed.
  Task<void> closed() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
  std::shared_ptr<ConnState> state_;
};

/// A bound endpoint. Copies share it; it closes when the last copy is dropped (or on
/// `close`). All members may be called from any thread.
class QuicEndpoint {
 public:
  QuicEndpoint() = default;
  /// Binds the sockets. Fails with the system's words when the IPv4 socket (or a given
  /// IPv6 address) can't be had.
  static Result<QuicEndpoint> bind(Executor executor, QuicOptions options);

  const NodeId& node_id() const;
  /// The runtime's executor the endpoint was bound on.
  Executor executor() const;
  /// The bound local sockets: IPv4 first, then IPv6.
  std::vector<UdpAddr> local_addrs() const;
  const std::vector<std::string>& alpns() const;

  /// Dials `peer` at `address` under `alpn`. Fails when the handshake fails, when the
  /// peer presents another key than `peer`, or when the endpoint closes; it has no time
  /// limit of its own (race it against one). Cancellation abandons the attempt.
  Task<Result<Connection>> dial(NodeId peer, UdpAddr address, std::string alpn);
  /// Dials `peer` through a relay, as `dial` does directly. With `punch_to` (the peer's
  /// direct addresses, maybe none), it also calls the peer through the relay to punch a
  /// direct path (both sides probe each other's addresses for a few seconds); the
  /// connection moves onto the first that validates. The dial itself never waits for it.
  Task<Result<Connection>> dial_relayed(NodeId peer, std::shared_ptr<RelayPath> via, std::string alpn,
                                        std::optional<std::vector<UdpAddr>> punch_to = std::nullopt);
  /// Where relays deliver this endpoint's packets and calls; they hold no reference to
  /// the endpoint.
  RelayInbox relay_inbox() const;
  RelayInbox relay_call_inbox() const;
  /// What this endpoint tells a computer it punches to: its addresses (local and as the
  /// relays' answerers saw them). Called on the endpoint's strand; must not block long.
  void set_own_addrs(std::function<std::vector<UdpAddr>()> own);
  /// Asks the UDP answerer at `answerer` (a relay's, at its own address and port) which
  /// address this endpoint's socket of that family reaches it from: what a router in
  /// between made of the socket. Three tries, 300 ms apart; keeps the answer (see
  /// `outside_addrs`). Fails without an answer, or when the endpoint closes. Holds no
  /// reference that keeps the endpoint open.
  Task<Result<UdpAddr>> learn_outside(UdpAddr answerer) const;
  /// The addresses the answerers saw last, at most one per socket family.
  std::vector<UdpAddr> outside_addrs() const;
  /// Forgets them (the network changed: they are learned again).
  void forget_outside() const;
  /// The next incoming connection whose handshake completed; fails once closed.
  Task<Result<Connection>> accept();
  /// Closes every connection (code 0, "endpoint closed") and the sockets. Idempotent.
  void close();
  bool is_closed() const;
  /// Ends once the endpoint has closed.
  Task<void> closed() const;

  explicit operator bool() const { return core_ != nullptr; }
  bool same_as(const QuicEndpoint& other) const { return core_ == other.core_; }

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace tovrin::net
