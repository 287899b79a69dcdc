// The endpoint: its UDP sockets, the receive loops, handing packets to connections by
// connection id, accepting new connections, and the public endpoint handle.
#include <sodium.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "network/net/quic_internal.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace {
constexpr auto kQuicEndpointTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kShortCidLen = 18;

bool cancelled_now(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }
}  // namespace

Task<void> Wake::wait() { co_await timer_.async_wait(kQuicEndpointTuple); }

std::string node_id_hex(const NodeId& id) { return hex_encode(id); }

std::string CloseReason::text() const {
  std::string who = by_peer ? "the other computer closed the connection" : "the connection was closed";
  std::string shown = outside_line(reason);
  if (!application) return shown.empty() ? who : who + " (" + shown + ")";
  return who + " (" + std::to_string(code) + (shown.empty() ? "" : ": " + shown) + ")";
}

bool closed_by_peer(const Error& error) {
  for (const auto& c : error.causes())
    if (c.message.starts_with("the other computer closed the connection")) return true;
  return false;
}

EndpointCore::EndpointCore(Executor ex, QuicOptions opts)
    : strand(asio::make_strand(ex)), options(std::move(opts)), accept_wake(strand) {
  node_id = node_id_of(options.secret);
}

EndpointCore::~EndpointCore() { sodium_memzero(options.secret.data(), options.secret.size()); }

Status EndpointCore::open_sockets() {
  sockets.resize(2);
  auto open = [&](int index, const UdpAddr& at, bool required) -> Status {
    auto sock = std::make_unique<asio::ip::udp::socket>(strand);
    boost::system::error_code ec;
    sock->open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) sock->set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock->bind(at, ec);
    if (!ec) sock->non_blocking(true, ec);
    if (!ec) {
      // Room for bursts: a full buffer drops packets, and loss shrinks QUIC's window.
      boost::system::error_code best_effort;
      sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), best_effort);
      sock->set_option(asio::socket_base::send_buffer_size(4 << 20), best_effort);
    }
    if (ec) {
      if (!required) return {};
      return std::unexpected(Error::from_errno(ec.value()).context("binding UDP " + at.address().to_string() + ":" +
                                                                   std::to_string(at.port())));
    }
    bound.push_back(sock->local_endpoint());
    socket_local[std::size_t(index)] = bound.back();
    offload[std::size_t(index)].gro = udp_enable_gro(sock->native_handle());
    sockets[std::size_t(index)] = std::move(sock);
    return {};
  };
  if (options.ipv4) TOVRIN_TRY_STATUS(open(0, *options.ipv4, true));
  // A v6 socket on any address is best effort: some machines have no IPv6.
  if (options.ipv6) TOVRIN_TRY_STATUS(open(1, *options.ipv6, !options.ipv6->address().is_unspecified()));
  return {};
}

void EndpointCore::start_receiving() {
  for (int i = 0; i < 2; ++i)
    if (sockets[std::size_t(i)]) asio::co_spawn(strand, receive_loop(i), asio::detached);
}

Task<void> EndpointCore::receive_loop(int index) {
  auto self = shared_from_this();
  UdpReceiveBatch batch(offload[std::size_t(index)].gro);
  std::vector<std::shared_ptr<ConnState>> to_flush;
  while (!closed) {
    auto& sock = sockets[std::size_t(index)];
    if (!sock) break;
    auto [ec] = co_await sock->async_wait(asio::socket_base::wait_read, kQuicEndpointTuple);
    if (closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // Everything already waiting is read before anything is sent: one flush per
    // connection for the batch.
    to_flush.clear();
    bool gone = false;
    for (int taken = 0; taken < 256 && !closed && sock;) {
      int r = batch.read(sock->native_handle());
      if (r == 0) break;
      if (r < 0) {
        if (r == -EBADF) gone = true;
        if (gone) break;
        ++taken;  // ICMP errors and the like: the connections' timers deal with loss
        continue;
      }
      taken += r;
      for (const auto& p : batch.packets()) on_packet(index, *p.from, p.data, p.len, to_flush);
      // A short read emptied the socket: no call just to hear it is empty. What comes
      // later wakes the wait below (Asio re-arms the socket's readiness as it starts).
      if (std::size_t(r) < batch.capacity()) break;
    }
    for (auto& c : to_flush) conn_flush(c);
    if (gone) break;
  }
}

void EndpointCore::on_packet(int index, const UdpAddr& from, const std::uint8_t* data, std::size_t len,
                             std::vector<std::shared_ptr<ConnState>>& to_flush) {
  // The relays' stand-in addresses are never a real sender's.
  if (is_relayed_addr(from)) return;
  ngtcp2_version_cid vc;
  int rv = tls_lib().ngtcp2_pkt_decode_version_cid(&vc, data, len, kShortCidLen);
  if (rv == 0) {
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      auto conn = it->second;  // keep it alive through the read
      // A relayed connection takes them too: its peer punched a direct path to it.
      conn_read(conn, socket_local[std::size_t(index)], from, data, len, false);
      if (std::find(to_flush.begin(), to_flush.end(), conn) == to_flush.end()) to_flush.push_back(conn);
      return;
    }
  }
  if (auto note = note_read(data, len)) return on_note(index, from, *note);
  if (rv != 0) return;  // version negotiation or garbage: we speak QUIC v1 only
  accept_new(index, from, data, len);
}

void EndpointCore::on_note(int index, const UdpAddr& from, const Note& note) {
  if (note.kind == NoteKind::probe || note.kind == NoteKind::probe_answer) return punch_heard(index, from, note);
  if (note.kind == NoteKind::here) {
    for (auto it = where_asks.begin(); it != where_asks.end(); ++it) {
      WhereAsk& ask = **it;
      // Only the answerer asked, on the socket asked from, with the question's id.
      if (ask.id != note.id || ask.to != from || ask.socket_index != index) continue;
      if (note.seen->address().is_v6() != (index == 1)) return;
      ask.seen = note.seen;
      ask.timer.cancel();
      where_asks.erase(it);
      std::lock_guard lock(outside_mutex);
      std::erase_if(outside, [&](const UdpAddr& a) { return a.address().is_v6() == (index == 1); });
      outside.push_back(*note.seen);
      std::sort(outside.begin(), outside.end(), [](const UdpAddr& a, const UdpAddr& b) {
        return a.address().is_v4() && !b.address().is_v4();
      });
      return;
    }
  }
}

void EndpointCore::send_note(const UdpAddr& to, const std::string& note, int hops) {
  const bool v6 = to.address().is_v6();
  auto& sock = sockets[v6 ? 1 : 0];
  if (!sock) return;
  boost::system::error_code ec;
  const int fd = sock->native_handle();
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP, name = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
  int was = 0;
  socklen_t size = sizeof was;
  // The hop limit is the socket's, set for this one send: nothing else sends on the
  // strand in between.
  bool limited = hops > 0 && ::getsockopt(fd, level, name, &was, &size) == 0 &&
                 ::setsockopt(fd, level, name, &hops, sizeof hops) == 0;
  // Non-blocking: a full send buffer drops it, as the network might.
  sock->send_to(asio::buffer(note), to, 0, ec);
  if (limited) (void)::setsockopt(fd, level, name, &was, sizeof was);
}

void EndpointCore::on_relayed(const std::shared_ptr<RelayPath>& via, const NodeId& from, const std::string& packet) {
  if (closed) return;
  auto data = reinterpret_cast<const std::uint8_t*>(packet.data());
  ngtcp2_version_cid vc;
  if (tls_lib().ngtcp2_pkt_decode_version_cid(&vc, data, packet.size(), kShortCidLen) != 0) return;
  UdpAddr path_from = relayed_remote_addr(from);
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == by_cid.end()) return accept_new(kRelayed, path_from, data, packet.size(), via, &from);
  auto conn = it->second;
  // Only the computer the connection was made with may feed it through a relay.
  if (!conn->relay || conn->relay_peer != from) return;
  conn_read(conn, relayed_local_addr(), path_from, data, packet.size());
}

UdpAddr relayed_local_addr() {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd, b[1] = 0x74, b[2] = 0x72, b[3] = 0x76, b[15] = 1;
  return UdpAddr(asio::ip::address_v6(b), 1);
}

bool is_relayed_addr(const UdpAddr& a) {
  if (!a.address().is_v6()) return false;
  auto b = a.address().to_v6().to_bytes();
  return b[0] == 0xfd && b[1] == 0x74 && b[2] == 0x72 && b[3] == 0x76;
}

UdpAddr relayed_remote_addr(const NodeId& peer) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd, b[1] = 0x74, b[2] = 0x72, b[3] = 0x76;
  std::copy(peer.begin(), peer.begin() + 12, b.begin() + 4);
  return UdpAddr(asio::ip::address_v6(b), 1);
}

void EndpointCore::accept_new(int index, const UdpAddr& from, const std::uint8_t* data, std::size_t len,
                              const std::shared_ptr<RelayPath>& relay, const NodeId* relay_peer) {
  // An endpoint that accepts no protocol turns every attempt away unanswered.
  if (closed || options.alpns.empty()) return;
  ngtcp2_pkt_hd hd;
  if (tls_lib().ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnState>(shared_from_this(), strand);
  c->server = true;
  c->socket_index = index;
  if (relay) {
    c->relay = relay;
    c->relay_peer = *relay_peer;
    c->local = relayed_local_addr();
  } else {
    c->local = sockets[std::size_t(index)]->local_endpoint();
  }
  c->remote_addr = from;
  std::string error;
  if (!conn_create(c, &hd, hd.dcid, error)) return;
  conn_read(c, c->local, from, data, len);
}

std::shared_ptr<ConnState> EndpointCore::make_client(const NodeId& peer, const UdpAddr& to, const std::string& alpn,
                                                     std::string& error, std::shared_ptr<RelayPath> relay) {
  int index = relay ? kRelayed : to.address().is_v6() ? 1 : 0;
  if (!relay && !sockets[std::size_t(index)]) {
    error = index ? "this endpoint has no IPv6 socket" : "this endpoint has no IPv4 socket";
    return nullptr;
  }
  auto c = std::make_shared<ConnState>(shared_from_this(), strand);
  c->socket_index = index;
  c->local = relay ? relayed_local_addr() : sockets[std::size_t(index)]->local_endpoint();
  c->remote_addr = to;
  c->relay = std::move(relay);
  c->relay_peer = peer;
  c->tls.expected = peer;
  c->alpn = alpn;
  ngtcp2_cid dcid;
  dcid.datalen = kShortCidLen;
  randombytes_buf(dcid.data, dcid.datalen);
  if (!conn_create(c, nullptr, dcid, error)) return nullptr;
  return c;
}

void EndpointCore::add_cid(const std::shared_ptr<ConnState>& conn, const std::uint8_t* cid, std::size_t len) {
  by_cid[cid_key(cid, len)] = conn;
  conn->cids.emplace_back(cid, cid + len);
}

void EndpointCore::remove_cid(const std::uint8_t* cid, std::size_t len) { by_cid.erase(cid_key(cid, len)); }

void EndpointCore::forget(const std::shared_ptr<ConnState>& conn) {
  for (const auto& cid : conn->cids) {
    auto it = by_cid.find(cid_key(cid.data(), cid.size()));
    if (it != by_cid.end() && it->second == conn) by_cid.erase(it);
  }
  conn->cids.clear();
  conn->timer.cancel();
  punch_end(*conn);
  // Streams point back at their connection: let go of them so neither outlives its use.
  for (auto& [id, st] : conn->streams) {
    if (!st->error) st->error = asio::error::connection_aborted;
    stream_readable(*st);
    stream_writable(*st);
  }
  conn->streams.clear();
  conn->incoming.clear();
}

void EndpointCore::send(ConnState& conn, const std::uint8_t* data, std::size_t len, const UdpAddr& to) {
  if (is_relayed_addr(to)) {
    if (conn.relay) conn.relay->send(conn.relay_peer, std::string(reinterpret_cast<const char*>(data), len));
    return;
  }
  auto& sock = sockets[to.address().is_v6() ? 1 : 0];
  if (!sock) return;
  boost::system::error_code ec;
  // Non-blocking: a full send buffer drops the packet, which QUIC sends again.
  sock->send_to(asio::buffer(data, len), to, 0, ec);
}

void EndpointCore::send_batch(ConnState& conn, UdpSendBatch& batch) {
  if (batch.empty()) return;
  // The path decides: a relayed connection that moved onto a direct path sends there.
  const std::size_t index = batch.to().address().is_v6() ? 1 : 0;
  if (is_relayed_addr(batch.to())) {
    const std::uint8_t* at = batch.data();
    for (std::size_t len : batch.lens()) {
      if (conn.relay) conn.relay->send(conn.relay_peer, std::string(reinterpret_cast<const char*>(at), len));
      at += len;
    }
  } else if (auto& sock = sockets[index]) {
    udp_send_batch(sock->native_handle(), offload[index], batch);
  }
  batch.clear();
}

void EndpointCore::close_all() {
  if (closed) return;
  std::vector<std::shared_ptr<ConnState>> conns;
  for (auto& [cid, c] : by_cid)
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  for (auto& c : conns) conn_close(c, 0, "endpoint closed");
  closed = true;
  for (auto& c : conns) forget(c);
  by_cid.clear();
  accepted.clear();
  for (auto& s : sockets) {
    boost::system::error_code ec;
    if (s) s->close(ec);
  }
  for (auto& ask : where_asks) ask->timer.cancel();
  where_asks.clear();
  for (auto& [token, p] : punches) p->timer.cancel();
  punches.clear();
  accept_wake.notify();
  closed_watch.set(true);
}

void EndpointCore::drop_all() {
  // A parked operation's handler holds its stream (and the stream its handler): they
  // are let go of here, after the maps no longer reach them.
  std::vector<Stream::Handler> parked;
  for (auto& [cid, c] : by_cid) {
    for (auto& [id, s] : c->streams) {
      if (s->parked_read) parked.push_back(std::move(s->parked_read->handler));
      if (s->parked_write) parked.push_back(std::move(s->parked_write->handler));
      s->parked_read.reset();
      s->parked_write.reset();
    }
    c->streams.clear();
    c->incoming.clear();
  }
  by_cid.clear();
  accepted.clear();
}

// ---- the handle ----

namespace {
// The close posted by the last handle. A runtime that is torn down first destroys it
// unrun; it then drops the connections, or they and the core would keep each other.
struct PostedClose {
  explicit PostedClose(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  PostedClose(const PostedClose&) = delete;
  PostedClose& operator=(const PostedClose&) = delete;
  ~PostedClose() {
    if (!ran) core->drop_all();
  }
  void run() {
    ran = true;
    core->close_all();
  }
  std::shared_ptr<EndpointCore> core;
  bool ran = false;
};
}  // namespace

struct QuicEndpoint::Owner {
  explicit Owner(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  std::shared_ptr<EndpointCore> core;
  ~Owner() {
    asio::post(core->strand, [close = std::make_shared<PostedClose>(core)] { close->run(); });
  }
};

Result<QuicEndpoint> QuicEndpoint::bind(Executor executor, QuicOptions options) {
  auto core = std::make_shared<EndpointCore>(executor, std::move(options));
  auto identity = TlsIdentity::from_secret(core->options.secret);
  if (!identity) return std::unexpected(std::move(identity).error());
  core->identity = std::move(*identity);
  TOVRIN_TRY_STATUS(core->open_sockets());
  core->start_receiving();
  QuicEndpoint out;
  out.core_ = core;
  out.owner_ = std::make_shared<Owner>(core);
  return out;
}

const NodeId& QuicEndpoint::node_id() const { return core_->node_id; }
Executor QuicEndpoint::executor() const { return core_->strand.get_inner_executor(); }
std::vector<UdpAddr> QuicEndpoint::local_addrs() const { return core_->bound; }
const std::vector<std::string>& QuicEndpoint::alpns() const { return core_->options.alpns; }

namespace {

Task<Result<Connection>> dial_on_strand(std::shared_ptr<EndpointCore> core, NodeId peer, UdpAddr to,
                                        std::string alpn, std::shared_ptr<RelayPath> relay,
                                        std::optional<std::vector<UdpAddr>> punch_to) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (core->closed) co_return fail(std::string(kEndpointClosed));
  std::string error;
  auto c = core->make_client(peer, to, alpn, error, std::move(relay));
  if (!c) co_return fail(error);
  conn_flush(c);
  // The call goes after the first flight, through the same relay: the peer has the
  // connection the call is for when the call comes.
  if (c->relay && punch_to) {
    PunchToken token;
    randombytes_buf(token.data(), token.size());
    core->punch_start(c, PunchRole::dialler, token, *punch_to);
  }
  while (!c->handshake_done && !c->dead) {
    co_await c->handshake_wake.wait();
    if (cancelled_now(co_await asio::this_coro::cancellation_state)) {
      conn_close(c, 0, "");
      co_return std::unexpected(cancelled_error());
    }
  }
  if (!c->handshake_done) co_return fail(c->failure.empty() ? "the connection failed" : c->failure);
  co_return Connection(c);
}

Task<Result<Connection>> accept_on_strand(std::shared_ptr<EndpointCore> core) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    while (!core->accepted.empty()) {
      auto c = core->accepted.front();
      core->accepted.pop_front();
      if (!c->dead) co_return Connection(c);
    }
    if (core->closed) co_return fail(std::string(kEndpointClosed));
    co_await core->accept_wake.wait();
    if (cancelled_now(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  }
}

}  // namespace

asio::cancellation_slot strand_cancellation(const Strand& strand, asio::cancellation_slot outer) {
  if (!outer.is_connected()) return {};
  auto signal = std::make_shared<asio::cancellation_signal>();
  outer.assign([strand, signal](asio::cancellation_type type) {
    asio::dispatch(strand, [signal, type] { signal->emit(type); });
  });
  return signal->slot();
}

namespace {

// Runs `op` on the endpoint's strand; the caller's cancellation reaches it through
// `strand_cancellation`.
Task<Result<Connection>> on_strand(Strand strand, Task<Result<Connection>> op) {
  auto slot = strand_cancellation(strand, (co_await asio::this_coro::cancellation_state).slot());
  co_return co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

}  // namespace

Task<Result<Connection>> QuicEndpoint::dial(NodeId peer, UdpAddr address, std::string alpn) {
  return on_strand(core_->strand, dial_on_strand(core_, peer, address, std::move(alpn), nullptr, std::nullopt));
}

Task<Result<Connection>> QuicEndpoint::dial_relayed(NodeId peer, std::shared_ptr<RelayPath> via, std::string alpn,
                                                    std::optional<std::vector<UdpAddr>> punch_to) {
  return on_strand(core_->strand, dial_on_strand(core_, peer, relayed_remote_addr(peer), std::move(alpn),
                                                 std::move(via), std::move(punch_to)));
}

RelayInbox QuicEndpoint::relay_inbox() const {
  return [weak = std::weak_ptr<EndpointCore>(core_)](std::shared_ptr<RelayPath> via, const NodeId& from,
                                                     std::string packet) {
    auto core = weak.lock();
    if (!core) return;
    asio::post(core->strand, [core, via = std::move(via), from, p = std::move(packet)] { core->on_relayed(via, from, p); });
  };
}

RelayInbox QuicEndpoint::relay_call_inbox() const {
  return [weak = std::weak_ptr<EndpointCore>(core_)](std::shared_ptr<RelayPath> via, const NodeId& from,
                                                     std::string call) {
    auto core = weak.lock();
    if (!core) return;
    asio::post(core->strand, [core, via = std::move(via), from, c = std::move(call)] { core->on_called(via, from, c); });
  };
}

void QuicEndpoint::set_own_addrs(std::function<std::vector<UdpAddr>()> own) {
  asio::post(core_->strand, [core = core_, own = std::move(own)]() mutable { core->own_addrs = std::move(own); });
}

Task<Result<Connection>> QuicEndpoint::accept() { return on_strand(core_->strand, accept_on_strand(core_)); }

namespace {

Task<Result<UdpAddr>> learn_on_strand(std::shared_ptr<EndpointCore> core, UdpAddr answerer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  int index = answerer.address().is_v6() ? 1 : 0;
  if (core->closed || !core->sockets[std::size_t(index)])
    co_return fail(index ? "this endpoint has no IPv6 socket" : "this endpoint has no IPv4 socket");
  auto ask = std::make_shared<WhereAsk>(core->strand);
  randombytes_buf(ask->id.data(), ask->id.size());
  ask->to = answerer;
  ask->socket_index = index;
  core->where_asks.push_back(ask);
  for (int attempt = 0; attempt < 3 && !ask->seen && !core->closed; ++attempt) {
    core->send_note(answerer, note_where(ask->id));
    ask->timer.expires_after(std::chrono::milliseconds(300));
    co_await ask->timer.async_wait(kQuicEndpointTuple);
  }
  std::erase(core->where_asks, ask);
  if (ask->seen) {
    core->punch_tell_again();
    co_return *ask->seen;
  }
  if (core->closed) co_return fail(std::string(kEndpointClosed));
  co_return fail("the relay's UDP answerer at " + socket_addr_text(answerer) + " didn't answer");
}

}  // namespace

namespace {

// No cancellation is passed on (see `strand_cancellation`): the question ends by itself
// within its three tries, or at once when the endpoint closes.
Task<Result<UdpAddr>> learn_via(std::shared_ptr<EndpointCore> core, UdpAddr answerer) {
  co_return co_await asio::co_spawn(core->strand, learn_on_strand(core, answerer),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

Task<Result<UdpAddr>> QuicEndpoint::learn_outside(UdpAddr answerer) const { return learn_via(core_, answerer); }

std::vector<UdpAddr> QuicEndpoint::outside_addrs() const {
  std::lock_guard lock(core_->outside_mutex);
  return core_->outside;
}

void QuicEndpoint::forget_outside() const {
  std::lock_guard lock(core_->outside_mutex);
  core_->outside.clear();
}

void QuicEndpoint::close() {
  asio::post(core_->strand, [c = core_] { c->close_all(); });
}

bool QuicEndpoint::is_closed() const {
  // Read without the strand: a stale answer only delays noticing by one call.
  return __atomic_load_n(&core_->closed, __ATOMIC_RELAXED);
}

Task<void> QuicEndpoint::closed() const {
  auto watch = core_->closed_watch;
  co_await watch.wait_until([](bool c) { return c; });
}

}  // namespace tovrin::net
