// The connection and stream handles: opening and accepting streams, reads and writes
// as Asio operations, and what dropping the last handle does.
#include <boost/asio/execution.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/net/quic_internal.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace {

constexpr std::uint64_t kMaxUnacked = 4u << 20;  // a writer waits at this much unacknowledged data
using boost::system::error_code;

bool quic_stream_cancelled_now(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

void hold(ConnState& c) { c.handles.fetch_add(1); }
void let_go(const std::shared_ptr<ConnState>& c) {
  if (c->handles.fetch_sub(1) == 1) asio::post(c->core->strand, [c] { conn_close(c, 0, ""); });
}

// Completes `h` on its own executor, never inside the strand.
void complete(Stream::Handler h, error_code ec, std::size_t n) {
  auto ex = asio::prefer(asio::get_associated_executor(h), asio::execution::blocking.never,
                         asio::execution::outstanding_work.tracked, asio::execution::relationship.continuation);
  ex.execute([h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

// `n` bytes the reader took: credit for the peer, sent with the strand's next flush.
void consumed(StreamState& s, std::size_t n) {
  ConnState& c = *s.conn;
  if (c.dead || !c.conn) return;
  credit_consumed(c, &s, n);
  conn_flush_soon(s.conn);
}

// On the strand: the read goes on now, or waits on the stream for data or an end.
void read_now(StreamState& s, Stream::Handler h, asio::mutable_buffer into, std::uint64_t generation) {
  if (std::size_t have = s.unread(); have > 0 && into.size() > 0) {
    std::size_t n = std::min(have, into.size());
    std::memcpy(into.data(), s.inbox.data() + s.inbox_pos, n);
    s.inbox_pos += n;
    if (s.inbox_pos == s.inbox.size()) {  // keeps the inbox's room for the next bytes
      s.inbox.clear();
      s.inbox_pos = 0;
    }
    consumed(s, n);
    return complete(std::move(h), {}, n);
  }
  if (into.size() == 0) return complete(std::move(h), {}, 0);
  if (s.fin_received) return complete(std::move(h), asio::error::eof, 0);
  if (s.error) return complete(std::move(h), s.error, 0);
  s.parked_read = ParkedRead{std::move(h), into, generation};
}

// On the strand: the write is taken now, or waits on the stream for credit.
void write_now(StreamState& s, Stream::Handler h, std::string data, std::uint64_t generation) {
  if (s.error) return complete(std::move(h), s.error, 0);
  if (s.fin_wanted || s.closed) return complete(std::move(h), asio::error::broken_pipe, 0);
  if (data.empty()) return complete(std::move(h), {}, 0);
  // Below the limit a write is taken whole (at most 256 KiB beyond it): taking part of
  // one made the caller copy the rest again for its next write, over and over.
  if (s.unacked() < kMaxUnacked) {
    std::size_t n = data.size();
    s.chunks.push_back(std::move(data));
    s.written += n;
    conn_flush_soon(s.conn);
    return complete(std::move(h), {}, n);
  }
  s.parked_write = ParkedWrite{std::move(h), std::move(data), generation};
}

// The caller's cancellation of a parked operation, passed to the strand. Only the
// operation it was given for is ended: a later one has another generation.
template <class Parked>
void on_cancel(std::weak_ptr<StreamState> weak, std::uint64_t generation, std::optional<Parked> StreamState::*slot) {
  auto s = weak.lock();
  if (!s) return;
  asio::post(s->conn->core->strand, [s, generation, slot] {
    auto& parked = (*s).*slot;
    if (!parked || parked->generation != generation) return;
    auto h = std::move(parked->handler);
    parked.reset();
    complete(std::move(h), asio::error::operation_aborted, 0);
  });
}

Task<Result<Stream>> open_on_strand(std::shared_ptr<ConnState> c, Executor ex) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (c->dead) co_return fail(c->failure.empty() ? "the connection is closed" : c->failure);
    std::int64_t sid = -1;
    int rv = tls_lib().ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(c, sid, c->core->strand);
      tls_lib().ngtcp2_conn_set_stream_user_data(c->conn, sid, s.get());
      c->streams.emplace(sid, s);
      co_return Stream(s, ex);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return fail(std::string("opening a stream: ") + tls_lib().ngtcp2_strerror(rv));
    co_await c->streams_wake.wait();
    if (quic_stream_cancelled_now(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  }
}

Task<Result<Stream>> accept_stream_on_strand(std::shared_ptr<ConnState> c, Executor ex) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!c->incoming.empty()) {
      auto s = c->incoming.front();
      c->incoming.pop_front();
      co_return Stream(s, ex);
    }
    if (c->dead) co_return fail(c->failure.empty() ? "the connection is closed" : c->failure);
    co_await c->streams_wake.wait();
    if (quic_stream_cancelled_now(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  }
}

// The executor handles give out: the runtime's own, not the endpoint's strand.
Executor io_executor(const ConnState& c) { return c.core->strand.get_inner_executor(); }

}  // namespace

void stream_readable(StreamState& s) {
  if (!s.parked_read) return;
  ParkedRead p = std::move(*s.parked_read);
  s.parked_read.reset();
  read_now(s, std::move(p.handler), p.into, p.generation);
}

void stream_writable(StreamState& s) {
  if (!s.parked_write) return;
  ParkedWrite p = std::move(*s.parked_write);
  s.parked_write.reset();
  write_now(s, std::move(p.handler), std::move(p.data), p.generation);
}

void stream_received(StreamState& s, const std::uint8_t* data, std::size_t len, bool fin) {
  if (len > 0 && s.parked_read && s.unread() == 0 && s.parked_read->into.size() > 0) {
    ParkedRead p = std::move(*s.parked_read);
    s.parked_read.reset();
    const std::size_t n = std::min(len, p.into.size());
    std::memcpy(p.into.data(), data, n);
    data += n;
    len -= n;
    consumed(s, n);
    complete(std::move(p.handler), {}, n);
  }
  if (len > 0) s.inbox.append(reinterpret_cast<const char*>(data), len);
  if (fin) s.fin_received = true;
  stream_readable(s);
}

// ---- Stream ----

struct Stream::Holder {
  std::shared_ptr<StreamState> state;
  explicit Holder(std::shared_ptr<StreamState> s) : state(std::move(s)) { hold(*state->conn); }
  ~Holder() {
    auto s = state;
    asio::post(s->conn->core->strand, [s] { stream_abandon(s); });
    let_go(s->conn);
  }
};

Stream::Stream(std::shared_ptr<StreamState> state, executor_type ex)
    : holder_(std::make_shared<Holder>(std::move(state))), executor_(std::move(ex)) {}

std::int64_t Stream::id() const { return holder_->state->id; }

void Stream::start_read(asio::mutable_buffer buffer, Handler handler) {
  auto s = holder_->state;
  const std::uint64_t generation = s->read_generation.fetch_add(1) + 1;
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
    slot.assign([w = std::weak_ptr<StreamState>(s), generation](asio::cancellation_type) {
      on_cancel(w, generation, &StreamState::parked_read);
    });
  // One hop onto the strand; the handler then runs on its own executor.
  asio::defer(s->conn->core->strand, [s, buffer, generation, h = std::move(handler)]() mutable {
    read_now(*s, std::move(h), buffer, generation);
  });
}

void Stream::start_write(std::string data, Handler handler) {
  auto s = holder_->state;
  const std::uint64_t generation = s->write_generation.fetch_add(1) + 1;
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
    slot.assign([w = std::weak_ptr<StreamState>(s), generation](asio::cancellation_type) {
      on_cancel(w, generation, &StreamState::parked_write);
    });
  asio::defer(s->conn->core->strand, [s, d = std::move(data), generation, h = std::move(handler)]() mutable {
    write_now(*s, std::move(h), std::move(d), generation);
  });
}

void Stream::shutdown_write() {
  auto s = holder_->state;
  asio::post(s->conn->core->strand, [s] {
    if (s->fin_wanted) return;
    s->fin_wanted = true;
    conn_flush(s->conn);
  });
}

// ---- Connection ----

struct Connection::Holder {
  std::shared_ptr<ConnState> state;
  explicit Holder(std::shared_ptr<ConnState> s) : state(std::move(s)) { hold(*state); }
  ~Holder() { let_go(state); }
};

Connection::Connection(std::shared_ptr<ConnState> state)
    : holder_(std::make_shared<Holder>(state)), state_(std::move(state)) {}

const NodeId& Connection::peer() const { return state_->peer; }
const std::string& Connection::alpn() const { return state_->alpn; }
UdpAddr Connection::remote() const { return path().remote; }
bool Connection::relayed() const { return path().relayed; }
PathInfo Connection::path() const { return state_->path_watch.get(); }

Task<PathInfo> Connection::path_settled() const {
  auto watch = state_->path_watch;
  auto settled =
      co_await watch.wait_until([](const PathInfo& p) { return p.closed || !p.relayed || !p.punching; });
  co_return settled ? *settled : watch.get();
}

Task<Result<Stream>> Connection::open_stream() {
  auto keep = holder_;
  auto slot = strand_cancellation(state_->core->strand, (co_await asio::this_coro::cancellation_state).slot());
  co_return co_await asio::co_spawn(state_->core->strand, open_on_strand(state_, io_executor(*state_)),
                                    asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

Task<Result<Stream>> Connection::accept_stream() {
  auto keep = holder_;
  auto slot = strand_cancellation(state_->core->strand, (co_await asio::this_coro::cancellation_state).slot());
  co_return co_await asio::co_spawn(state_->core->strand, accept_stream_on_strand(state_, io_executor(*state_)),
                                    asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->core->strand, [c = state_, code, r = std::string(reason)] { conn_close(c, code, r); });
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(state_->close_mutex);
  return state_->close_info;
}

Task<void> Connection::closed() const {
  auto watch = state_->closed_watch;
  co_await watch.wait_until([](bool c) { return c; });
}

}  // namespace tovrin::net
