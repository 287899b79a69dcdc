// The connection and stream handles: opening and accepting streams, reads and writes
// as Asio operations, and what dropping the last handle does.
#include <boost/asio/execution.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/net/quic_internal.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace {

constexpr std::uint64_t kMaxUnacked = 4u << 20;  // a writer waits at this much unacknowledged data
using boost::system::error_code;
using IoResult = std::pair<error_code, std::size_t>;

bool quic_stream_cancelled_now(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

void hold(ConnState& c) { c.handles.fetch_add(1); }
void let_go(const std::shared_ptr<ConnState>& c) {
  if (c->handles.fetch_sub(1) == 1) asio::post(c->core->strand, [c] { conn_close(c, 0, ""); });
}

Task<IoResult> read_on_strand(std::shared_ptr<StreamState> s, asio::mutable_buffer into) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    std::size_t have = s->inbox.size() - s->inbox_pos;
    if (have > 0) {
      std::size_t n = std::min(have, into.size());
      std::memcpy(into.data(), s->inbox.data() + s->inbox_pos, n);
      s->inbox_pos += n;
      ConnState& c = *s->conn;
      if (!c.dead && c.conn) {
        credit_consumed(c, s.get(), n);
        conn_flush(s->conn);
      }
      co_return IoResult{{}, n};
    }
    if (into.size() == 0) co_return IoResult{{}, 0};
    if (s->fin_received) co_return IoResult{asio::error::eof, 0};
    if (s->error) co_return IoResult{s->error, 0};
    co_await s->read_wake.wait();
    if (quic_stream_cancelled_now(co_await asio::this_coro::cancellation_state)) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

Task<IoResult> write_on_strand(std::shared_ptr<StreamState> s, std::string from) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (s->error) co_return IoResult{s->error, 0};
    if (s->fin_wanted || s->closed) co_return IoResult{asio::error::broken_pipe, 0};
    if (from.size() == 0) co_return IoResult{{}, 0};
    // Below the limit a write is taken whole (at most 256 KiB beyond it): taking part of
    // one made the caller copy the rest again for its next write, over and over.
    if (s->unacked() < kMaxUnacked) {
      std::size_t n = from.size();
      s->chunks.push_back(std::move(from));
      s->written += n;
      conn_flush(s->conn);
      co_return IoResult{{}, n};
    }
    co_await s->write_wake.wait();
    if (quic_stream_cancelled_now(co_await asio::this_coro::cancellation_state)) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

// Runs an operation on the endpoint's strand and completes `handler` on its own executor.
void run_io(const Strand& strand, Executor fallback, Task<IoResult> op, Stream::Handler handler) {
  auto slot = strand_cancellation(strand, asio::get_associated_cancellation_slot(handler));
  (void)fallback;
  asio::co_spawn(strand, std::move(op),
                 asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                   if (e) r = {asio::error::operation_aborted, 0};
                   // Completes on the handler's own executor, never inside the strand.
                   auto ex = asio::prefer(asio::get_associated_executor(h), asio::execution::blocking.never,
                                          asio::execution::outstanding_work.tracked);
                   ex.execute([h = std::move(h), r]() mutable { std::move(h)(r.first, r.second); });
                 }));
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
  auto& s = holder_->state;
  run_io(s->conn->core->strand, executor_, read_on_strand(s, buffer), std::move(handler));
}

void Stream::start_write(std::string data, Handler handler) {
  auto& s = holder_->state;
  run_io(s->conn->core->strand, executor_, write_on_strand(s, std::move(data)), std::move(handler));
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
UdpAddr Connection::remote() const { return state_->remote_addr; }
bool Connection::relayed() const { return state_->relay != nullptr; }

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
