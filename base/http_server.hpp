// A small HTTP/1.1 server for loopback and Unix-domain sockets: routes by method and
// path to coroutine handlers, whole or streamed (server-sent events) answers, keep-alive,
// and a graceful stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_types.hpp"

namespace tovrin::http {

/// A request as the handler sees it.
struct ServerRequest {
  std::string method;
  std::string target;  // as sent: the path and any query
  Headers headers;
  std::string body;

  /// The target without its query ("/v1/models?x=1" gives "/v1/models").
  std::string_view path() const;
  /// The query after "?", or "".
  std::string_view query() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

/// Writes a streamed answer. Each call is sent at once (one chunk on the wire). A failed
/// write (the client went away, the server is stopping) gives an error and every later
/// write fails too: the handler should then end. Used only from the handler that got it.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  /// Sends raw bytes as they are.
  virtual boost::asio::awaitable<Status> write(std::string_view bytes) = 0;
  /// Sends one event: "event: NAME" when a name is given, the data as "data:" lines.
  boost::asio::awaitable<Status> event(std::string_view name, std::string_view data);
  /// Sends the data as one unnamed event.
  boost::asio::awaitable<Status> data(std::string_view data) { return event({}, data); }
  /// Sends a comment line (": text").
  boost::asio::awaitable<Status> comment(std::string_view text);
};

using StreamBody = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

/// A slice of a text that its keeper shares with the answer, sent without a copy.
struct SharedPiece {
  std::shared_ptr<const std::string> text;
  std::size_t from = 0;
  std::size_t size = 0;
};

/// A handler's answer: whole (`body`, or `pieces`) or streamed (`stream` set).
struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  /// When not empty, the whole body is these slices in order (with its length),
  /// written from the shared texts themselves; `body` is then not sent.
  std::vector<SharedPiece> pieces;
  /// When set, the head goes out first (chunked, no length) and this writes the body
  /// until it returns; `body` is then not sent.
  StreamBody stream;
};

/// A whole answer with a Content-Type.
ServerResponse text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
/// A streamed server-sent-events answer (status 200, text/event-stream, no caching).
ServerResponse sse_response(StreamBody body);

using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

/// Method and path to handler. An exact path wins over a prefix; the longest prefix wins
/// among prefixes. A path known for another method answers 405, an unknown path 404.
class Router {
 public:
  /// `method` "*" matches every method.
  void add(std::string method, std::string path, Handler handler);
  /// Matches every path that begins with `prefix`.
  void add_prefix(std::string method, std::string prefix, Handler handler);

  /// The handler for a request, or the status to answer without one (404 or 405).
  struct Match {
    const Handler* handler = nullptr;
    int status = 404;
  };
  Match find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

struct ServerOptions {
  /// How long requests already being answered may go on after `stop`.
  std::chrono::milliseconds grace{5'000};
  /// How long an idle kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_limit{60'000};
  /// How long one write may take before the client counts as gone.
  std::chrono::milliseconds write_limit{30'000};
  std::uint64_t body_limit = 64ull << 20;
  std::uint32_t header_limit = 64 << 10;
  /// Headers the server's own refusals (a body or head too large) carry besides.
  Headers refusal_headers;
  /// The answer to a request whose body is over `body_limit`, from its head (the method,
  /// target and headers; no body), for a route that words its own refusal; none: 413 "too
  /// large". Called on the connection's strand; it must not block.
  std::function<std::optional<ServerResponse>(const ServerRequest& head)> too_large;
  /// Where accepted connections run, each on a strand of the next executor in turn
  /// (a connection's handler and what it starts stay there). Empty: on the server's.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

class ServerCore;

/// The server. Listeners start accepting as soon as they are added; connections run on
/// their own strands, each handler on its connection's. Every member function may be
/// called from any thread. Destroying the server stops it at once (no grace).
class Server {
 public:
  Server(boost::asio::any_io_executor executor, Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on 127.0.0.1:`port` (0: any free port); returns the bound port.
  Result<std::uint16_t> listen_local(std::uint16_t port = 0);
  /// Listens on a Unix-domain socket at `path`; a stale socket file there is replaced.
  Status listen_unix(const std::filesystem::path& path);
  /// Serves on a socket already bound and listening (TCP or Unix); the server owns it.
  Status adopt_listener(int fd);

  /// Stops accepting, closes idle connections, lets requests being answered end for up to
  /// the grace time (their connections close after them), then closes whatever is left and
  /// cancels its handlers. Returns at once; `wait` completes when everything has ended.
  void stop();
  /// Completes once `stop` has run its course and every connection has ended.
  boost::asio::awaitable<void> wait();
  /// `stop` then `wait`.
  boost::asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace tovrin::http
