// One JSON-RPC 2.0 connection on the runtime: requests with their answers
// matched by id, notifications, the peer's own requests answered, the
// cancellation notice. What carries the messages is a `Link` (a child's pipes,
// an HTTP session); the peer neither knows nor cares which.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/jsonrpc/message.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace tovrin::jsonrpc {

/// Carries whole messages both ways. `send` and `receive` are each used by one
/// task at a time (the peer's writer and reader); `finish` comes after the last
/// send, from the writer.
class Link {
 public:
  virtual ~Link() = default;
  /// Sends one message's text. An error means it didn't leave.
  virtual Task<Status> send(std::string text) = 0;
  /// The next message's text; none at the end of the stream; an error when the
  /// stream broke or carried something that isn't a message (too long, say).
  virtual Task<Result<std::optional<std::string>>> receive() = 0;
  /// No more sends: the other side reads the end of its input.
  virtual Task<void> finish() = 0;
};

/// A link over a child's standard input and output, one message per line.
std::unique_ptr<Link> pipe_line_link(std::unique_ptr<Pipe> to_child, std::unique_ptr<Pipe> from_child,
                                     std::size_t limit = kDefaultMessageLimit);

/// Why a request got no result.
struct CallError {
  enum class Kind : std::uint8_t {
    answer,       // the peer answered with an error (`answer`)
    unreachable,  // the request couldn't be sent (`text` says why)
    closed,       // the connection ended before the answer
    timed_out,    // the caller's time for the answer ran out
    other,        // anything else (`text`)
  };
  Kind kind = Kind::other;
  RpcError answer;
  std::string text;
};

/// Answers the peer's own requests: a result, or none for "method not found".
using RequestHandler = std::function<std::optional<Json>(const std::string& method, const Json& params)>;
/// Takes the peer's notifications, in the order they came, on the reader's task.
using NotificationHandler = std::function<void(const std::string& method, const Json& params)>;

/// What a connection does with what the peer sends of its own accord.
struct PeerHandlers {
  RequestHandler request;
  NotificationHandler notification;
  /// The error message for a request `request` doesn't answer; empty: "Method not found: METHOD".
  std::string unanswered;
  /// Requests answered later: when set, every request comes here (on the
  /// reader's task) instead of `request`, and is answered once through
  /// `Peer::answer` or `Peer::answer_error`.
  std::function<void(const Json& id, const std::string& method, const Json& params)> deferred;
  /// Text that isn't a message gets the standard's error (id null): -32700
  /// when it isn't JSON, -32600 when it is but no message; else it is passed over.
  bool answer_unreadable = false;
};

/// A running connection. Its reader and writer run as tasks of their own on
/// the executor it was started on; they end when the link ends or `close` is
/// called. Every request gets one answer: its result, the peer's error, or the
/// connection's end. Any thread may use it; nothing is held across a wait.
class Peer {
 public:
  struct State;
  /// Starts the reader and the writer over `link`.
  static std::shared_ptr<Peer> start(const Executor& ex, std::unique_ptr<Link> link, RequestHandler handler = {});
  static std::shared_ptr<Peer> start(const Executor& ex, std::unique_ptr<Link> link, PeerHandlers handlers);
  explicit Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Peer();

  /// A fresh request id, for a caller that must know it before the answer (to
  /// send the cancellation notice).
  std::int64_t reserve_id();
  /// Sends a request and waits for its answer. Cancelling the wait forgets the
  /// request (a late answer is dropped); it does not tell the peer.
  Task<std::expected<Json, CallError>> request(std::int64_t id, std::string method, Json params);
  Task<std::expected<Json, CallError>> request(std::string method, Json params);
  /// Queues a notification; an error when the connection has ended.
  Task<Status> notify(std::string method, Json params);
  /// "notifications/cancelled" for the request `id`, with `reason`.
  Task<Status> cancel(std::int64_t id, std::string reason);
  /// Answers the peer's request `id` (one taken by `PeerHandlers::deferred`);
  /// an error when the connection has ended. Never waits.
  Status answer(const Json& id, const Json& result);
  Status answer_error(const Json& id, std::int64_t code, std::string_view message);
  /// Queues a notification without waiting (from a synchronous callback).
  Status notify_now(std::string_view method, const Json& params);
  /// True once the connection has ended (the link's end or `close`).
  bool ended() const;
  /// Ends the connection: no more sends, pending requests answered with
  /// `closed`, and waits at most `bound` for the reader and the writer to end.
  Task<void> close(std::chrono::steady_clock::duration bound);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::jsonrpc
