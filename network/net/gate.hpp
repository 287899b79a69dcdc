// Serving HTTP over incoming peer-to-peer connections: the served-protocol table, the
// allowlists, the gate that refuses a connection with code 403, and the routes that
// see who is asking.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::net {

inline constexpr std::string_view kHostAlpn = "tovrin/host/1";
inline constexpr std::string_view kGroveAlpn = "tovrin/grove/1";
inline constexpr std::string_view kCheckAlpn = "tovrin/check/1";
/// The application close code of a refused connection.
inline constexpr std::uint64_t kRefusedCode = 403;
/// The reason the gate closes a connection with when the caller isn't on the
/// host's allowlist; a caller tells that refusal by it.
inline constexpr std::string_view kNotAllowedReason = "not on this host's allowlist";
/// How long a stream's request head may take to arrive whole, and its body may
/// stall: a peer that trickles its bytes has its stream ended after this.
inline constexpr std::chrono::seconds kPeerRequestWait{10};

/// The computer an incoming request came from, as its handshake proved it.
struct RemotePeer {
  NodeId id{};
};

using PeerHandler = std::function<Task<http::ServerResponse>(http::ServerRequest, RemotePeer)>;

/// Method and path to handler, as `http::Router` matches them (exact path before the
/// longest prefix; 405 for a path known under another method, else 404), with the
/// asking computer handed to every handler.
class PeerRouter {
 public:
  void add(std::string method, std::string path, PeerHandler handler);
  void add_prefix(std::string method, std::string prefix, PeerHandler handler);
  /// Answers the request; a handler's exception gives 500.
  Task<http::ServerResponse> answer(http::ServerRequest request, RemotePeer peer) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    PeerHandler handler;
  };
  std::vector<Route> routes_;
};

/// The node ids allowed to use a protocol; read by the gate, replaced whole by the code
/// that keeps it current. Any thread.
class Allowlist {
 public:
  Allowlist() = default;
  explicit Allowlist(std::vector<NodeId> ids) { replace(std::move(ids)); }
  bool contains(const NodeId& id) const;
  void replace(std::vector<NodeId> ids);

 private:
  mutable std::shared_mutex mutex_;  // "allowlist lock"
  std::vector<NodeId> ids_;          // sorted
};

struct ServedProtocol {
  std::string alpn;
  std::shared_ptr<const PeerRouter> routes;
  std::shared_ptr<Allowlist> allowlist;  // null: every computer may use it
  /// The most a request's body may hold; a longer one is refused with 413 from its
  /// head, so a protocol open to every computer bounds what a stranger makes it hold.
  std::uint64_t body_limit = 64ull << 20;
};

using ServedTable = std::shared_ptr<const std::vector<ServedProtocol>>;

/// A served table its owner may replace while accept loops use it: each connection
/// is checked against the table the slot holds when it is accepted. Any thread.
class ServedTableSlot {
 public:
  explicit ServedTableSlot(ServedTable table = nullptr) : table_(std::move(table)) {}
  ServedTable get() const {
    std::lock_guard lock(mutex_);
    return table_;
  }
  void set(ServedTable table) {
    std::lock_guard lock(mutex_);
    table_ = std::move(table);
  }

 private:
  mutable std::mutex mutex_;
  ServedTable table_;
};

/// An entry without an allowlist allows everyone.
bool net_allowlist_contains(const ServedProtocol& entry, const NodeId& peer);

/// The serving task of one endpoint. Dropping the handle does not stop it; `abort` does.
class ServeTask {
 public:
  ServeTask() = default;
  /// Stops the accept loop; connections already let in go on until they end.
  void abort() const;
  /// Whether the accept loop has ended (the endpoint closed, or `abort`).
  bool ended() const;
  /// Ends once the accept loop has ended.
  Task<void> wait() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit ServeTask(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

/// Starts the accept loop for `endpoint` with `table` on the caller's executor.
ServeTask net_serve(Executor executor, NetEndpoint endpoint, ServedTable table);
/// The same with the table the slot holds at each connection.
ServeTask net_serve(Executor executor, NetEndpoint endpoint, std::shared_ptr<const ServedTableSlot> table);

/// The accept loop: every completed incoming connection goes through the gate on a task
/// of its own on `executor`. Ends when the endpoint closes.
Task<void> net_accept_loop(NetEndpoint endpoint, std::shared_ptr<const ServedTableSlot> table, Executor executor);

/// The gate of one connection and then its streams, each served as HTTP/1.1.
Task<void> net_accept_check(Connection connection, ServedTable table);

}  // namespace tovrin::net
