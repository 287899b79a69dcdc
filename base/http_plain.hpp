// The client's own path for plain HTTP/1.1 to this computer: loopback addresses and
// Unix-domain sockets, no TLS, no proxy, no redirects. Its sockets run on the caller's
// executor, so a streamed answer costs one socket read and one parse a piece, with no
// hand-over between threads. `Client` chooses it; callers see the same BodyStream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace tovrin::http::plain {

/// Where a request goes when it fits this path.
struct Target {
  std::string host;  // as the URL names it (an IPv6 address with its brackets)
  unsigned port = 80;
  std::string path;  // the request target: path and query
};

/// The target when the request fits: http (not https) to 127.0.0.1, ::1 or localhost,
/// or any http URL over a Unix-domain socket; no credentials in the URL, no redirects
/// followed, no pin, and a URL of plain visible characters. Otherwise nothing, and the
/// request goes to libcurl.
std::optional<Target> fits(const Request& request);

class Exchange;

/// The exchanges a client has running: counted for `transfers_in_flight`, and ended
/// when the client goes (their sockets are shut down, so a waiting read wakes on
/// its own thread and reports the client closed). With keep-alive on, it also keeps
/// the connections of finished exchanges for the next request to the same place.
class Registry {
 public:
  Registry() = default;
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::size_t running() const;
  /// Every exchange here and every later one fails with "the HTTP client was closed";
  /// the connections kept are closed.
  void close_all();
  /// Off (as made): one connection a request, closed at the answer's end. On: an
  /// answer read to its end on a connection the server keeps open leaves it here,
  /// and a later request to the same place sends on it (on any thread).
  void set_keep_alive(bool on) { keep_alive_.store(on, std::memory_order_relaxed); }
  bool keeps_alive() const { return keep_alive_.load(std::memory_order_relaxed); }
  /// How many connections are kept now (for checks).
  std::size_t kept() const;

 private:
  friend class Exchange;
  // A connection left open by a finished exchange: its descriptor, no longer tied
  // to any executor.
  struct Kept {
    std::string place;
    int fd = -1;
    int family = 0;
    std::chrono::steady_clock::time_point since;
  };
  bool add(Exchange* e);
  void remove(Exchange* e);
  // A kept connection to `place` that still looks open, taken.
  std::optional<Kept> take_kept(const std::string& place);
  // Keeps `fd` (or closes it when the client is closed). Called under `mutex_`.
  void keep_locked(std::string place, int fd, int family);
  mutable std::mutex mutex_;
  std::unordered_set<Exchange*> running_;
  std::vector<Kept> kept_;  // oldest first
  std::atomic<bool> keep_alive_{false};
  bool closed_ = false;
};

/// One request and its answer, on a connection of its own or one a finished exchange left.
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Connects (or takes a kept connection to the same place), sends the request in
  /// one write and reads up to the end of the final answer's head. A kept connection
  /// the server closed before answering anything is given up and the request sent
  /// once more on a new one. The request's headers and method were checked by the caller.
  static boost::asio::awaitable<Result<std::unique_ptr<Exchange>>> open(Request request, Target target,
                                                                        std::shared_ptr<Registry> registry);

  /// The first half of `open`: connects (or takes a kept connection, looked at first)
  /// and makes the request's bytes, sending nothing. `go` does the rest.
  static boost::asio::awaitable<Result<std::unique_ptr<Exchange>>> ready(Request request, Target target,
                                                                         std::shared_ptr<Registry> registry);
  /// Sets the first header of that name (one the request has; false when it has none,
  /// or once anything was sent) and makes the request's bytes again. The caller
  /// checked the value.
  bool set_header(std::string_view name, std::string value);
  /// Sends a ready exchange's request and reads its answer's head on the calling
  /// thread, blocking: any thread, while nothing else uses the exchange (its socket
  /// stays on its own executor). True once the head is in; false, with what was done
  /// kept for `go` (which goes on from there and tells what failed), when anything
  /// fails, at the whole limit, or when `stop_fd` (another descriptor, or -1) becomes
  /// readable. `before_waiting`, when given, is called once, the first time the call is
  /// about to wait on the socket (for it to take the rest, or for the head).
  bool send_and_read_head(int stop_fd, const std::function<void()>& before_waiting = {});
  /// The second half of `open` for a ready exchange: sends what `send_and_read_head` didn't and
  /// reads up to the end of the head, on the executor `ready` ran on. A kept connection
  /// the server had closed is given up and the request sent once more on a new one.
  static boost::asio::awaitable<Result<std::unique_ptr<Exchange>>> go(std::unique_ptr<Exchange> x);

  const Head& head() const { return head_; }
  bool head_is_in() const { return head_done_; }

  /// The body as BodyStream::next gives it.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  /// What `next` would give when it can be had without waiting: a piece already
  /// parsed, the end, a failure, or what a read finds that doesn't wait; none when
  /// the socket holds nothing yet (or the whole limit has passed), for `next` to wait.
  std::optional<Result<std::optional<std::string>>> next_now();

 private:
  struct Io;
  class Reader;
  Exchange(Request request, Target target, std::shared_ptr<Registry> registry);
  // Connects (on a kept connection when `may_reuse`) and makes the request's bytes.
  boost::asio::awaitable<Status> prepare(bool may_reuse);
  // Sends what is left of the request's bytes and reads the head.
  boost::asio::awaitable<Status> finish_open();
  static boost::asio::awaitable<Result<std::unique_ptr<Exchange>>> open_until(
      Request request, Target target, std::shared_ptr<Registry> registry, bool may_reuse,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  static std::unique_ptr<Exchange> made(Request request, Target target, std::shared_ptr<Registry> registry,
                                        const boost::asio::any_io_executor& executor,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);
  bool take_kept();
  boost::asio::awaitable<Status> connect();
  boost::asio::awaitable<Status> send();
  boost::asio::awaitable<Status> read_more();
  // Room in the read buffer for a read; false with `failed_` set when a line fills it.
  bool make_room();
  // What a read of `n` bytes that ended with `ec` leaves: the bytes parsed, a failure
  // or the answer's end kept.
  void took(boost::system::error_code ec, std::size_t n);
  // What `next` hands over without reading: a piece, the end or a failure.
  std::optional<Result<std::optional<std::string>>> handed();
  void parse();
  // Ends the exchange: its connection is kept when it may carry another request.
  void finish(bool clean);
  bool reusable() const;
  std::string place() const;
  Error failure(int code, int os_errno, std::string detail) const;
  bool client_closed() const;

  Request request_;
  Target target_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<Io> io_;
  std::unique_ptr<Reader> reader_;
  Head head_;
  bool connected_ = false;
  bool head_done_ = false;
  bool finished_ = false;
  bool received_ = false;             // some byte of an answer came
  bool reused_ = false;               // on a connection a finished exchange left open
  bool stale_ = false;                // that connection was found closed before any answer
  int family_ = 0;                    // the connection's address family
  std::string piece_;                 // body bytes parsed and not yet handed over
  std::optional<Error> failed_;       // handed over once `piece_` is
  std::string out_head_;              // the request line and headers, as sent
  std::size_t out_sent_ = 0;          // bytes of head and body sent so far
  std::optional<int> send_errno_;     // `send_and_read_head`'s sending failed with this
  std::string in_;                    // the read buffer: bytes not yet parsed from `in_from_` to `in_to_`
  std::size_t in_from_ = 0;
  std::size_t in_to_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::atomic<bool> shut_{false};     // the client went; set under the registry's lock
  friend class Registry;
};

}  // namespace tovrin::http::plain
