// Sending HTTP/1.1 requests to other computers over pooled QUIC connections: one
// connection per computer and protocol, a fresh stream per request.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/http_types.hpp"
#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"

namespace tovrin::net {

/// Why a request to another computer failed.
struct HostCallError {
  enum class Kind { Unreachable, Other };
  Kind kind = Kind::Other;
  std::string text;  // the reason (Unreachable) or the message (Other)
};
/// "host unreachable: {reason}" or the message alone.
std::string net_host_error_display(const HostCallError& error);

/// `dial` raced against `limit`, as every pooled dial is: `Unreachable` with
/// "connection timed out" only when the limit ran out first; a dial that failed
/// sooner keeps the transport's words, whatever they say. Running out of time
/// cancels the dial.
Task<std::expected<Connection, HostCallError>> net_dial_within(Task<Result<Connection>> dial,
                                                              std::chrono::steady_clock::duration limit);

/// A request as its caller built it: method, path-only target, headers, whole body.
struct PeerRequest {
  std::string method = "GET";
  std::string target;
  http::Headers headers;
  std::string body;
};

/// An answer whose body keeps arriving over the stream. Move-only; dropping it ends
/// the exchange (the other side stops sending).
class PeerResponse {
 public:
  PeerResponse();
  PeerResponse(PeerResponse&&) noexcept;
  PeerResponse& operator=(PeerResponse&&) noexcept;
  ~PeerResponse();
  int status() const;
  const http::Headers& headers() const;
  /// The next piece of the body; nothing at its end. One caller at a time.
  Task<Result<std::optional<std::string>>> next();
  /// Reads the rest of the body, at most `limit` bytes.
  Task<Result<std::string>> read_all(std::size_t limit = 64u << 20);

  struct State;
  explicit PeerResponse(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> state_;
};

/// One per application protocol and activity; shared by every task of that activity.
class PeerClient {
 public:
  PeerClient(std::string alpn, EndpointSlot slot);

  std::size_t pooled() const;

  friend NetEndpoint net_current_endpoint(PeerClient& client);
  friend Task<std::expected<Connection, HostCallError>> net_pooled_connection(PeerClient& client,
                                                                            const EndpointAddress& to);
  friend void net_host_forget(PeerClient& client, const NodeId& id);

 private:
  std::string alpn_;
  mutable std::mutex place_mutex_;  // "place lock"
  EndpointSlot slot_;
  std::uint64_t seen_version_;
  mutable std::mutex connections_mutex_;  // "connections lock"; never held with the other
  struct SeededHash {
    std::array<std::uint8_t, 16> key;
    std::size_t operator()(const std::string& id) const;
  };
  std::unordered_map<std::string, Connection, SeededHash> connections_;

 public:
  /// The limit on one dial; 10 s.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
};

/// The client for "tovrin/host/1" on the endpoint in `slot` (kept endpoints
/// give a subscription), with an empty pool of its own.
inline std::shared_ptr<PeerClient> peer_client_host(EndpointSlot slot) {
  return std::make_shared<PeerClient>(std::string(kHostAlpn), std::move(slot));
}
/// The same for "tovrin/grove/1".
inline std::shared_ptr<PeerClient> peer_client_grove(EndpointSlot slot) {
  return std::make_shared<PeerClient>(std::string(kGroveAlpn), std::move(slot));
}

/// The current endpoint; empties the pool first when the slot was replaced
/// since the client last looked. Any thread; not asynchronous.
NetEndpoint net_current_endpoint(PeerClient& client);
/// A live pooled connection to `to`, or a new one dialled within the client's
/// `connect_timeout`; failures are `Unreachable`.
Task<std::expected<Connection, HostCallError>> net_pooled_connection(PeerClient& client, const EndpointAddress& to);
/// Removes that computer's pool entry, if any; copies in use go on. Not asynchronous.
void net_host_forget(PeerClient& client, const NodeId& id);
/// Sends `request` as it stands on a new stream to `to` and gives the answer once
/// its head has arrived; a failed send forgets the connection.
Task<std::expected<PeerResponse, HostCallError>> net_host_http_send(PeerClient& client, const EndpointAddress& to,
                                                                    PeerRequest request);

}  // namespace tovrin::net
