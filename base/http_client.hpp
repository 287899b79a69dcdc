// The HTTP(S) client: libcurl's multi interface driven by Asio, and a plain HTTP/1.1
// path of its own for this computer's loopback and Unix-domain sockets. Whole answers
// or streamed bodies, with connect, whole-exchange and body-size limits; every failure
// is an Error carrying an HttpFailure.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_types.hpp"

namespace tovrin::http {

/// One request. The client copies it; nothing here needs to outlive the call.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is; no Content-Type is added unless a header names one
  /// When set, the request goes over this Unix-domain socket (HTTP/1.1), whatever host
  /// the URL names.
  std::optional<std::string> unix_socket;
  /// Off by default: a 3xx answer comes back to the caller as the answer.
  bool follow_redirects = false;
  std::chrono::milliseconds connect_limit{10'000};
  /// The whole exchange: connecting, sending, the head and the whole body.
  std::optional<std::chrono::milliseconds> total_limit;
  /// The most body bytes accepted; a longer body fails (`body_limit_failure`).
  std::optional<std::uint64_t> body_limit;
  /// When set, the request connects only to these addresses for the pin's host and
  /// port: libcurl looks the name up nowhere else, uses no proxy, opens a connection
  /// of its own (none reused, none kept) and refuses a connection to any other address.
  struct ConnectPin {
    std::string host;  // as the URL names it; an IPv6 address without brackets
    unsigned port = 0;
    std::vector<std::string> addresses;  // IP addresses in their text form
    unsigned connect_port = 0;  // the port connected to; 0: `port`. Another port connects to the first address.
  };
  std::optional<ConnectPin> pin;
};

/// The status line and headers of the final answer (after any redirects followed).
struct Head {
  int status = 0;
  Headers headers;
};

/// A whole answer.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

class Multi;
struct Transfer;
class Client;
namespace plain {
class Registry;
class Exchange;
}

/// An answer whose body arrives chunk by chunk. Move-only. Dropping it before the end
/// cancels the transfer: the connection is taken off the client and closed or reused.
class BodyStream {
 public:
  /// An empty stream: status 0, no headers, no body.
  BodyStream();
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  const Head& head() const;
  int status() const { return head().status; }
  const Headers& headers() const { return head().headers; }

  /// The next chunk of the body as received; nothing at the end. A failure mid-body
  /// (closed, timed out, too long) comes as its error; after the end or an error every
  /// call gives nothing. One caller at a time. Cancelling the awaiting coroutine gives
  /// an error and cancels the transfer when the stream is dropped.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  /// What `next` would give when it is there without waiting (a chunk already read or
  /// waiting in the socket, the end, a failure); none when `next` would have to wait.
  /// Only the client's own path to this computer reads ahead so; libcurl's gives none.
  std::optional<Result<std::optional<std::string>>> next_now();
  /// The rest of the body, read to its end, with the head: the answer as `fetch` would
  /// give it. A failure mid-body is its error.
  boost::asio::awaitable<Result<Response>> read_whole();

 private:
  friend class Client;
  friend class PreparedOpen;
  struct State;
  explicit BodyStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// A request made ready to send by `Client::prepare`, for a caller that must send it
/// at a moment of its own (a turn under a lock) and wants the least done then. On the
/// client's own path to this computer its connection is already there (a kept one,
/// looked at, or a new one) and its bytes are made; on libcurl's path it is only the
/// request, and `open` does all. Move-only; it may not outlive its client. Dropping it
/// unopened closes its connection.
class PreparedOpen {
 public:
  PreparedOpen();
  PreparedOpen(PreparedOpen&&) noexcept;
  PreparedOpen& operator=(PreparedOpen&&) noexcept;
  ~PreparedOpen();

  /// Sets the value of the request's first header of that name, which the request
  /// must already have (false when it hasn't, when the value is no header's, or once
  /// anything was sent).
  bool set_header(std::string_view name, std::string value);
  /// Whether `send_and_read_head` can do its work (the client's own path).
  bool sends_from_any_thread() const { return exchange_ != nullptr; }
  /// Sends the request and reads its answer's head on the calling thread, blocking
  /// (any thread, while the caller is not using this; the connection stays on the
  /// caller's executor): true once the head is in. False when it can't (libcurl's
  /// path), at a failure, at the request's whole limit or once `stop_fd` (-1 for none)
  /// is readable; `open` then goes on from where it ended and tells what failed.
  /// `before_waiting` is called once, before the first wait on the connection.
  bool send_and_read_head(int stop_fd, const std::function<void()>& before_waiting = {});
  /// The answer's status once `send_and_read_head` has its head, else 0.
  int status() const;
  /// Sends the rest and returns once the final answer's head has arrived, as
  /// `Client::open` does with the same request: a kept connection the server had
  /// closed is given up and the request sent again on a new one. Once only, on the
  /// executor `prepare` ran on.
  boost::asio::awaitable<Result<BodyStream>> open();

 private:
  friend class Client;
  Client* client_ = nullptr;
  std::optional<Request> request_;            // libcurl's path
  std::unique_ptr<plain::Exchange> exchange_;  // the client's own path
};

/// The client. Requests may run concurrently and may be started from any thread of the
/// io_context; one strand inside owns libcurl's state. libcurl's connections are kept
/// alive and reused between requests; a loopback request (`set_lean_loopback`) has a
/// connection of its own on the caller's executor (or a kept one, `set_loopback_keep_alive`).
/// Destroying the client ends every transfer still running (their streams then fail) and
/// closes its connections.
class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends the request and reads the whole answer. A 3xx, 4xx or 5xx status is an answer,
  /// not an error. Cancelling the awaiting coroutine removes the transfer.
  boost::asio::awaitable<Result<Response>> fetch(Request request);

  /// Sends the request and returns once the final answer's head has arrived; the body
  /// follows through the stream. Cancelling the awaiting coroutine removes the transfer.
  boost::asio::awaitable<Result<BodyStream>> open(Request request);

  /// The first half of `open`: the request checked and, on the client's own path to
  /// this computer, its connection taken or made and its bytes made, nothing sent.
  /// `PreparedOpen::open` sends it. A request that `open` would refuse before sending
  /// is refused here; one that can't connect fails here.
  boost::asio::awaitable<Result<PreparedOpen>> prepare(Request request);

  /// How many transfers the client is running now (for checks and diagnostics).
  boost::asio::awaitable<std::size_t> transfers_in_flight();

  /// Plain HTTP/1.1 to this computer (http to 127.0.0.1, ::1 or localhost, or over a
  /// Unix-domain socket; no redirects followed, no pin) goes over the client's own
  /// sockets on the caller's executor, a connection a request unless kept (below); everything else goes
  /// through libcurl. Turned off, every request goes through libcurl (to compare them).
  void set_lean_loopback(bool on) { lean_loopback_ = on; }
  /// Off (as made): that path opens a connection for every request and closes it at
  /// the answer's end. On: a connection the server keeps open after an answer read to
  /// its end is kept (for up to 30 s) and the next request to the same place, from
  /// any thread, is sent on it, as libcurl keeps its own; one the server closed
  /// before answering is given up and the request sent again on a new connection.
  void set_loopback_keep_alive(bool on);

 private:
  // The client's own state, or the lane of the caller's context when it has lanes.
  std::shared_ptr<Multi> multi_here(const boost::asio::any_io_executor& caller) const;
  friend class PreparedOpen;
  std::shared_ptr<Multi> multi_;
  std::shared_ptr<plain::Registry> plain_;
  bool lean_loopback_ = true;
};

/// Gives the executor's context a lane of its own for every client used from it: a
/// request started there runs on that context's own libcurl state (its connections,
/// its timer), so that no piece of the transfer crosses to another thread. Meant for
/// a context run by one thread (`SingleThreadContexts`). Lanes end with the context;
/// a client's lane is also dropped once the client is gone. `transfers_in_flight`
/// counts the client's own state only.
void client_lanes_on(boost::asio::any_io_executor executor);

/// The kind of a failed exchange from libcurl's code and the system's error number:
/// refused (or no socket file) is NothingListening; a connect or whole-exchange time-out is
/// TimedOut; reset, closed early or a partial answer is Closed; an unresolved host name is
/// NameNotFound; anything else is Other.
NetFailure net_failure_for(int curl_code, int os_errno);

/// The HttpFailure for a failed exchange. `connected` says whether a connection was made;
/// `detail` is libcurl's own text. `connect_failed` is set when resolving, connecting or the
/// TLS handshake failed (not for a request libcurl refused to start). The URL is cleaned
/// with `url_for_errors`.
HttpFailure http_failure_for(int curl_code, int os_errno, bool connected, std::string_view url,
                             std::string detail);

/// The URL as errors show it: without user name, password, query or fragment, which may
/// carry secrets.
std::string url_for_errors(std::string_view url);

/// The failure of a body longer than `limit` bytes, as the client reports it.
HttpFailure body_limit_failure(std::string_view url, std::uint64_t limit);


}  // namespace tovrin::http
