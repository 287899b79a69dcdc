// The client's own path for plain HTTP/1.1 to this computer: loopback addresses and
// Unix-domain sockets, no TLS, no proxy, no redirects. Its sockets run on the caller's
// executor, so a streamed answer costs one socket read and one parse a piece, with no
// hand-over between threads. `Client` chooses it; callers see the same BodyStream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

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
/// its own thread and reports the client closed).
class Registry {
 public:
  std::size_t running() const;
  /// Every exchange here and every later one fails with "the HTTP client was closed".
  void close_all();

 private:
  friend class Exchange;
  bool add(Exchange* e);
  void remove(Exchange* e);
  mutable std::mutex mutex_;
  std::unordered_set<Exchange*> running_;
  bool closed_ = false;
};

/// One request and its answer on a connection of its own.
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Connects, sends the request in one write and reads up to the end of the final
  /// answer's head. The request's headers and method were checked by the caller.
  static boost::asio::awaitable<Result<std::unique_ptr<Exchange>>> open(Request request, Target target,
                                                                        std::shared_ptr<Registry> registry);

  const Head& head() const { return head_; }

  /// The body as BodyStream::next gives it.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();

 private:
  struct Io;
  class Reader;
  Exchange(Request request, Target target, std::shared_ptr<Registry> registry);
  boost::asio::awaitable<Status> connect();
  boost::asio::awaitable<Status> send();
  boost::asio::awaitable<Status> read_more();
  void parse();
  void finish();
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
  std::string piece_;                 // body bytes parsed and not yet handed over
  std::optional<Error> failed_;       // handed over once `piece_` is
  std::string in_;                    // the read buffer: bytes not yet parsed from `in_from_` to `in_to_`
  std::size_t in_from_ = 0;
  std::size_t in_to_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::atomic<bool> shut_{false};     // the client went; set under the registry's lock
  friend class Registry;
};

}  // namespace tovrin::http::plain
