// The server on Boost.Beast: listeners, the per-connection keep-alive loop, whole and
// chunked answers, and the graceful stop.
#include "base/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <unordered_set>

namespace tovrin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Proto = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Proto, asio::any_io_executor>;
using Socket = asio::basic_stream_socket<Proto, asio::any_io_executor>;
using Stream = beast::basic_stream<Proto, asio::any_io_executor>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

struct Conn {
  explicit Conn(Socket socket) : stream(std::move(socket)) {}
  Stream stream;  // its executor is the connection's strand; everything here lives on it
  asio::cancellation_signal cancel;
  bool busy = false;     // a request is being answered
  bool closing = false;  // the server is stopping: close after the current answer
};

Error io_error(const error_code& ec, std::string context) {
  Error e = ec.category() == asio::error::get_system_category() ? Error::from_errno(ec.value()) : Error(ec.message());
  return std::move(e).context(std::move(context));
}

// The head of a streamed answer, held back so that it can go out in one write
// with the first chunk. When the body waits for something else before its first
// write, a flush posted behind the body's start sends the head alone.
struct PendingHead {
  explicit PendingHead(const asio::any_io_executor& ex) : sent_signal(ex) {
    sent_signal.expires_at(asio::steady_timer::time_point::max());
  }
  enum class Phase { held, writing, sent, failed };
  std::string bytes;
  Phase phase = Phase::held;
  asio::steady_timer sent_signal;  // never expires; cancelled when a lone head's write ends
};

// The head's bytes as Beast writes them.
template <class Message>
std::string serialized_head(Message& m) {
  bhttp::response_serializer<bhttp::empty_body> sr{m};
  sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_header_done())
    sr.next(ec, [&](error_code& visit_ec, const auto& buffers) {
      visit_ec = {};
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  return out;
}

// Writes what fits in the socket's buffer at once, on this thread; waits (with the
// deadline) only for the rest. Most of a stream's writes fit whole, and written here
// they cost neither a deadline's timer nor a hand-off through the I/O queue.
template <class Buffers>
asio::awaitable<error_code> write_through(Conn& conn, const Buffers& buffers, std::chrono::milliseconds limit) {
  error_code ec;
  const std::size_t total = beast::buffer_bytes(buffers);
  std::size_t written = conn.stream.socket().write_some(buffers, ec);
  if (!ec && written == total) co_return ec;
  if (ec == asio::error::would_block || ec == asio::error::try_again) written = 0;
  else if (ec) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  conn.stream.expires_after(limit);
  std::tie(ec, std::ignore) = co_await asio::async_write(conn.stream, rest, kTuple);
  co_return ec;
}

// Writes a streamed body: chunks for HTTP/1.1, raw bytes for HTTP/1.0 (closed at the
// end). A chunk's size line, data and line end go out in one gather write, the held
// head in front of them when it has not gone yet.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Conn& conn, std::shared_ptr<PendingHead> head, std::chrono::milliseconds limit, bool chunked)
      : conn_(conn), head_(std::move(head)), limit_(limit), chunked_(chunked) {}

  asio::awaitable<Status> write(std::string_view bytes) override {
    if (failed_) co_return std::unexpected(Error("the answer's stream has ended"));
    if (bytes.empty()) co_return Status{};  // an empty chunk would end the body
    co_return co_await send(asio::buffer(bytes), false);
  }

  // Ends the body: the last chunk (with the head when nothing was written).
  asio::awaitable<Status> finish() {
    if (failed_) co_return std::unexpected(Error("the answer's stream has ended"));
    if (!chunked_ && head_->phase != PendingHead::Phase::held) co_return Status{};
    co_return co_await send(asio::const_buffer(), true);
  }
  bool failed() const { return failed_; }

 private:
  asio::awaitable<Status> send(asio::const_buffer data, bool last) {
    while (head_->phase == PendingHead::Phase::writing) co_await head_->sent_signal.async_wait(kTuple);
    if (head_->phase == PendingHead::Phase::failed) co_return fail_with(asio::error::broken_pipe);
    error_code ec;
    const bool with_head = head_->phase == PendingHead::Phase::held;
    head_->phase = PendingHead::Phase::sent;
    const asio::const_buffer head = with_head ? asio::buffer(head_->bytes) : asio::const_buffer();
    if (!chunked_) {
      ec = co_await write_through(conn_, std::array{head, data}, limit_);
    } else if (last) {
      ec = co_await write_through(conn_, beast::buffers_cat(head, bhttp::make_chunk_last()), limit_);
    } else {
      ec = co_await write_through(conn_, beast::buffers_cat(head, bhttp::make_chunk(data)), limit_);
    }
    if (ec) co_return fail_with(ec);
    co_return Status{};
  }

  Status fail_with(const error_code& ec) {
    failed_ = true;
    return std::unexpected(io_error(ec, "writing the answer"));
  }

  Conn& conn_;
  std::shared_ptr<PendingHead> head_;
  std::chrono::milliseconds limit_;
  bool chunked_;
  bool failed_ = false;
};

// Sends the head alone if it is still held once the body has first waited.
void flush_head_later(const std::shared_ptr<Conn>& conn, const std::shared_ptr<PendingHead>& head,
                      std::chrono::milliseconds limit) {
  asio::post(conn->stream.get_executor(), [conn, head, limit] {
    if (head->phase != PendingHead::Phase::held) return;
    // Written here when it fits, as `write_through` does.
    error_code ec;
    const std::size_t written = conn->stream.socket().write_some(asio::buffer(head->bytes), ec);
    if (!ec && written == head->bytes.size()) {
      head->phase = PendingHead::Phase::sent;
      return;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      head->phase = PendingHead::Phase::failed;
      return;
    }
    const std::size_t from = ec ? 0 : written;
    head->phase = PendingHead::Phase::writing;
    conn->stream.expires_after(limit);
    asio::async_write(conn->stream, asio::buffer(head->bytes) + from, [conn, head](error_code ec, std::size_t) {
      head->phase = ec ? PendingHead::Phase::failed : PendingHead::Phase::sent;
      head->sent_signal.cancel();
    });
  });
}

// Small writes go out at once: without this each one waits for the peer's
// delayed acknowledgement of the one before.
void set_no_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A request's head as the handler would see it, without its body.
ServerRequest head_of(const bhttp::request<bhttp::string_body>& req) {
  ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

ServerRequest to_request(bhttp::request<bhttp::string_body>&& req) {
  ServerRequest out = head_of(req);
  out.body = std::move(req.body());
  return out;
}

template <class Message>
void put_head(Message& m, const ServerResponse& res, bool keep_alive) {
  for (const auto& h : res.headers) m.insert(h.name, h.value);
  m.keep_alive(keep_alive);
}

asio::awaitable<ServerResponse> answer(const Router& router, ServerRequest req) {
  auto match = router.find(req.method, req.path());
  if (!match.handler)
    co_return text_response(match.status, std::string(reason_phrase(match.status)) + "\n");
  try {
    co_return co_await (*match.handler)(std::move(req));
  } catch (...) {
    // A handler's exception stays here: the client gets a 500, the server goes on.
  }
  co_return text_response(500, "Internal Server Error\n");
}

}  // namespace

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::any_io_executor ex, Router router, ServerOptions options)
      : executor(ex), strand(asio::make_strand(ex)), router(std::move(router)), options(options),
        grace_timer(strand), done_signal(strand) {
    done_signal.expires_at(asio::steady_timer::time_point::max());
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  const Router router;
  const ServerOptions options;

  // Touched only on `strand`.
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::size_t tasks = 0;
  std::size_t next_spread = 0;
  bool stopping = false;
  bool finished = false;
  asio::steady_timer grace_timer;
  asio::steady_timer done_signal;  // never expires; cancelled when everything has ended

  Status add_acceptor(std::shared_ptr<Acceptor> acc) {
    asio::post(strand, [self = shared_from_this(), acc = std::move(acc)] {
      if (self->stopping) return;
      self->acceptors.push_back(acc);
      self->spawn_task(self->accept_loop(acc), self->strand, nullptr);
    });
    return {};
  }

  void begin_stop(std::chrono::milliseconds grace) {
    if (stopping) return;
    stopping = true;
    // Connections hear of the stop before the listeners close, so anyone who sees a refused
    // connection knows every open connection is closing.
    for (const auto& c : conns)
      asio::post(c->stream.get_executor(), [c] {
        c->closing = true;
        if (!c->busy) c->stream.close();
      });
    for (auto& a : acceptors) {
      error_code ec;
      a->close(ec);
    }
    acceptors.clear();
    grace_timer.expires_after(grace);
    grace_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      for (const auto& c : self->conns)
        asio::post(c->stream.get_executor(), [c] {
          c->cancel.emit(asio::cancellation_type::terminal);
          c->stream.close();
        });
    });
    check_finished();
  }

  asio::awaitable<void> wait_finished() {
    while (!finished) co_await done_signal.async_wait(kTuple);
  }

 private:
  template <class Executor>
  void spawn_task(asio::awaitable<void> task, const Executor& ex, std::shared_ptr<Conn> conn) {
    ++tasks;
    auto done = [self = shared_from_this(), conn](std::exception_ptr) {
      asio::post(self->strand, [self, conn] {
        if (conn) self->conns.erase(conn);
        --self->tasks;
        self->check_finished();
      });
    };
    if (conn)
      asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(conn->cancel.slot(), std::move(done)));
    else
      asio::co_spawn(ex, std::move(task), std::move(done));
  }

  void check_finished() {
    if (!stopping || tasks != 0 || finished) return;
    finished = true;
    grace_timer.cancel();
    done_signal.cancel();
  }

  // On the strand, as the accept loop is.
  asio::any_io_executor next_connection_executor() {
    const auto& spread = options.connection_executors;
    if (spread.empty()) return executor;
    return spread[next_spread++ % spread.size()];
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acc) {
    asio::steady_timer backoff(strand);
    error_code family_ec;
    const int family = acc->local_endpoint(family_ec).protocol().family();
    const bool tcp = !family_ec && (family == AF_INET || family == AF_INET6);
    while (!stopping) {
      auto conn_strand = asio::make_strand(next_connection_executor());
      auto [ec, socket] = co_await acc->async_accept(asio::any_io_executor(conn_strand), kTuple);
      if (stopping || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Out of descriptors or a connection aborted while queued: try again shortly.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      if (tcp) set_no_delay(socket.native_handle());
      // Writes try the socket at once (`write_through`): a full buffer must say so, not block.
      error_code blocking_ec;
      socket.non_blocking(true, blocking_ec);
      auto conn = std::make_shared<Conn>(std::move(socket));
      conns.insert(conn);
      spawn_task(serve(conn), conn_strand, conn);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    // After a cancellation our own operations report errors instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    beast::flat_buffer buffer;
    while (!conn->closing) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      parser.header_limit(options.header_limit);
      conn->stream.expires_after(options.idle_limit);
      auto [ec, n] = co_await bhttp::async_read(conn->stream, buffer, parser, kTuple);
      if (ec) {
        if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
          std::optional<ServerResponse> own;
          // A body over the limit is found once every field of the head has been read (a
          // length too large as the head ends, or the body's bytes as they come).
          if (ec == bhttp::error::body_limit && options.too_large) own = options.too_large(head_of(parser.get()));
          ServerResponse refusal = own ? std::move(*own) : text_response(ec == bhttp::error::body_limit ? 413 : 431, "too large\n");
          if (!own) refusal.headers.insert(refusal.headers.end(), options.refusal_headers.begin(), options.refusal_headers.end());
          co_await send_whole(*conn, std::move(refusal), false, 11);
          co_await drain_before_close(*conn);
        }
        break;
      }
      conn->busy = true;
      conn->stream.expires_never();
      auto& req = parser.get();
      unsigned version = req.version();
      bool keep = req.keep_alive();
      ServerResponse res = co_await answer(router, to_request(parser.release()));
      keep = keep && !conn->closing;
      bool ok = res.stream ? co_await send_stream(conn, std::move(res), keep, version)
                           : co_await send_whole(*conn, std::move(res), keep, version);
      conn->busy = false;
      if (!ok || !keep) break;
    }
    error_code ec;
    conn->stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
    conn->stream.close();
  }

  // After refusing a request whose body is still arriving: stop sending, then
  // read and drop what the client is still sending (for a short while at
  // most), so that closing doesn't reset the connection and lose the refusal
  // before the client has read it.
  asio::awaitable<void> drain_before_close(Conn& conn) {
    error_code ec;
    conn.stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
    conn.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> scratch;
    while (!conn.closing) {
      auto [read_ec, n] = co_await conn.stream.async_read_some(asio::buffer(scratch), kTuple);
      if (read_ec) break;
    }
  }

  asio::awaitable<bool> send_whole(Conn& conn, ServerResponse res, bool keep, unsigned version) {
    if (!res.pieces.empty()) co_return co_await send_pieces(conn, std::move(res), keep, version);
    bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version};
    put_head(m, res, keep);
    m.body() = std::move(res.body);
    m.prepare_payload();
    conn.stream.expires_after(options.write_limit);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, m, kTuple);
    co_return !ec;
  }

  // The head, then each shared slice as it lies in its text: nothing of the
  // body is copied.
  asio::awaitable<bool> send_pieces(Conn& conn, ServerResponse res, bool keep, unsigned version) {
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
    put_head(m, res, keep);
    // A slice past its text's end is cut at the end (nothing of it, when it starts there).
    std::vector<asio::const_buffer> slices;
    slices.reserve(res.pieces.size());
    std::uint64_t length = 0;
    for (const SharedPiece& piece : res.pieces) {
      if (!piece.text || piece.from >= piece.text->size()) continue;
      const std::size_t size = std::min(piece.size, piece.text->size() - piece.from);
      if (size == 0) continue;
      slices.push_back(asio::buffer(piece.text->data() + piece.from, size));
      length += size;
    }
    m.content_length(length);
    const std::string head = serialized_head(m);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(slices.size() + 1);
    buffers.push_back(asio::buffer(head));
    buffers.insert(buffers.end(), slices.begin(), slices.end());
    conn.stream.expires_after(options.write_limit);
    auto [ec, n] = co_await asio::async_write(conn.stream, buffers, kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> send_stream(const std::shared_ptr<Conn>& conn, ServerResponse res, bool& keep,
                                    unsigned version) {
    bool chunked = version >= 11;
    keep = keep && chunked;  // without chunks the body's end is the connection's close
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
    put_head(m, res, keep);
    if (chunked) m.chunked(true);
    auto head = std::make_shared<PendingHead>(conn->stream.get_executor());
    head->bytes = serialized_head(m);
    ChunkWriter writer(*conn, head, options.write_limit, chunked);
    flush_head_later(conn, head, options.write_limit);
    try {
      co_await res.stream(writer);
    } catch (...) {
      // A throwing stream body ends the answer early; the connection closes below.
      co_return false;
    }
    Status ended = co_await writer.finish();
    co_return ended.has_value();
  }
};

namespace {

Result<std::shared_ptr<Acceptor>> open_acceptor(ServerCore& core, const Proto::endpoint& ep, std::string what) {
  auto acc = std::make_shared<Acceptor>(core.strand);
  error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec && ep.protocol().family() != AF_UNIX) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec, "listening on " + what));
  return acc;
}

}  // namespace

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : core_(std::make_shared<ServerCore>(std::move(executor), std::move(router), options)) {}

Server::~Server() {
  asio::post(core_->strand, [core = core_] { core->begin_stop(std::chrono::milliseconds(0)); });
}

Result<std::uint16_t> Server::listen_local(std::uint16_t port) {
  asio::ip::tcp::endpoint tcp_ep(asio::ip::make_address_v4("127.0.0.1"), port);
  auto acc = open_acceptor(*core_, Proto::endpoint(tcp_ep), "127.0.0.1:" + std::to_string(port));
  if (!acc) return std::unexpected(std::move(acc).error());
  Proto::endpoint bound = (*acc)->local_endpoint();
  std::uint16_t bound_port = ntohs(reinterpret_cast<const sockaddr_in*>(bound.data())->sin_port);
  TOVRIN_TRY_STATUS(core_->add_acceptor(std::move(*acc)));
  return bound_port;
}

Status Server::listen_unix(const std::filesystem::path& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // A longer path than a socket's address holds can't be bound: the endpoint
  // would throw rather than answer, so it fails as a bind does.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(io_error(asio::error::name_too_long, "listening on " + path.string()));
  asio::local::stream_protocol::endpoint local_ep(path.string());
  auto acc = open_acceptor(*core_, Proto::endpoint(local_ep), path.string());
  if (!acc) return std::unexpected(std::move(acc).error());
  return core_->add_acceptor(std::move(*acc));
}

Status Server::adopt_listener(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail_errno("taking over a listening socket");
  auto acc = std::make_shared<Acceptor>(core_->strand);
  error_code ec;
  acc->assign(Proto(addr.ss_family, addr.ss_family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) return std::unexpected(io_error(ec, "taking over a listening socket"));
  return core_->add_acceptor(std::move(acc));
}

void Server::stop() {
  asio::post(core_->strand, [core = core_] { core->begin_stop(core->options.grace); });
}

asio::awaitable<void> Server::wait() {
  auto core = core_;
  // Named, not a temporary inside the co_await: g++ 12 destroys closure temporaries of a
  // co_await expression twice.
  auto on_strand = [core]() { return core->wait_finished(); };
  co_await asio::co_spawn(core->strand, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<void> Server::shutdown() {
  stop();
  co_await wait();
}

}  // namespace tovrin::http
