// One QUIC connection on ngtcp2: its callbacks, reading packets, sending what is due,
// the timer, and closing. Everything runs on the endpoint's strand.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>

#include "network/net/quic_internal.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kPacketMax = kUdpPacketMax;

ConnState& state_of(void* user_data) { return *static_cast<ConnState*>(user_data); }

StreamState* stream_of(ConnState& c, std::int64_t sid, void* stream_user_data) {
  if (stream_user_data) return static_cast<StreamState*>(stream_user_data);
  auto it = c.streams.find(sid);
  return it == c.streams.end() ? nullptr : it->second.get();
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data).conn; }

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(tls_lib().gnutls_session_get_ptr(session));
  return tls_check_peer(session, state_of(ref->user_data).tls);
}

void random_fill(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  ConnState& c = state_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c.core->add_cid(c.shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  state_of(ud).core->remove_cid(cid->data, cid->datalen);
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnState& c = state_of(ud);
  if (!c.tls.proven) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.peer = *c.tls.proven;
  c.alpn = tls_alpn(c.session);
  c.handshake_done = true;
  if (c.server) {
    c.core->accepted.push_back(c.shared_from_this());
    c.core->accept_wake.notify();
  }
  c.handshake_wake.notify();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  ConnState& c = state_of(ud);
  c.confirmed = true;
  return 0;
}

int on_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* ud) {
  conn_path_validated(state_of(ud), path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  return 0;
}

int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                   std::size_t len, void* ud, void* sud) {
  ConnState& c = state_of(ud);
  StreamState* s = stream_of(c, sid, sud);
  if (!s || s->dropped) {
    // Nobody will read these bytes: they count as consumed at once.
    credit_consumed(c, s, len);
    return 0;
  }
  stream_received(*s, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int on_stream_open(ngtcp2_conn* conn, std::int64_t sid, void* ud) {
  ConnState& c = state_of(ud);
  if (!tls_lib().ngtcp2_is_bidi_stream(sid)) return 0;
  auto s = std::make_shared<StreamState>(c.shared_from_this(), sid, c.core->strand);
  tls_lib().ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  c.streams.emplace(sid, s);
  c.incoming.push_back(s);
  c.streams_wake.notify();
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud, void*) {
  ConnState& c = state_of(ud);
  auto it = c.streams.find(sid);
  if (it == c.streams.end()) return 0;
  StreamState& s = *it->second;
  s.closed = true;
  // A stream the peer opened gives its place back: without this the peer may open only
  // as many streams over the connection's whole life as the first grant allowed.
  bool peer_opened = (sid & 1) == (c.server ? 0 : 1);
  if (peer_opened && tls_lib().ngtcp2_is_bidi_stream(sid)) tls_lib().ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
  if (!s.fin_received && !s.error) s.error = asio::error::connection_reset;
  if (s.has_unsent() && !s.error) s.error = asio::error::broken_pipe;
  stream_readable(s);
  stream_writable(s);
  c.streams.erase(it);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t, void* ud, void* sud) {
  if (StreamState* s = stream_of(state_of(ud), sid, sud)) {
    if (!s->fin_received) s->error = asio::error::connection_reset;
    stream_readable(*s);
  }
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void* sud) {
  StreamState* s = stream_of(state_of(ud), sid, sud);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  stream_writable(*s);
  return 0;
}

int on_more_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  state_of(ud).streams_wake.notify();
  return 0;
}

int on_more_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void* sud) {
  if (StreamState* s = stream_of(state_of(ud), sid, sud)) s->blocked = false;
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = tls_lib().ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = tls_lib().ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = tls_lib().ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = tls_lib().ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = tls_lib().ngtcp2_crypto_encrypt_cb;
  cb.decrypt = tls_lib().ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = tls_lib().ngtcp2_crypto_hp_mask_cb;
  cb.update_key = tls_lib().ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = tls_lib().ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = tls_lib().ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = tls_lib().ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = tls_lib().ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_fill;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.path_validation = on_path_validation;
  cb.recv_stream_data = on_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.acked_stream_data_offset = on_acked;
  cb.extend_max_local_streams_bidi = on_more_streams;
  cb.extend_max_stream_data = on_more_stream_data;
  return cb;
}

// Forgets the connection once its closing or draining period (three PTOs) is over.
void linger_then_forget(const std::shared_ptr<ConnState>& c) {
  auto pto = c->conn ? tls_lib().ngtcp2_conn_get_pto(c->conn) : NGTCP2_SECONDS;
  c->timer.expires_after(std::chrono::nanoseconds(3 * pto));
  c->timer.async_wait([c](boost::system::error_code ec) {
    if (!ec) c->core->forget(c);
  });
}

// Writes the connection's close packet, keeps it for the peer's late packets
// and sends it.
void send_connection_close(const std::shared_ptr<ConnState>& c, const ngtcp2_connection_close_error& ccerr) {
  std::uint8_t buf[kPacketMax];
  ngtcp2_path_storage ps;
  tls_lib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = tls_lib().ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &ccerr, quic_now());
  if (n > 0) {
    c->close_packet.assign(reinterpret_cast<char*>(buf), std::size_t(n));
    c->core->send(*c, buf, std::size_t(n), addr_from(ps.path.remote));
  }
}

void die_with_error(const std::shared_ptr<ConnState>& c, int liberr) {
  if (c->dead) return;
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    tls_lib().ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, tls_lib().ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  } else {
    tls_lib().ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_connection_close(c, ccerr);
  if (!c->handshake_done) {
    c->handshake_failed = true;
    if (c->tls.mismatch)
      c->failure = "the computer there presented another key than the one dialled";
    else if (c->tls.no_key)
      c->failure = "the computer there presented no node key";
    else
      c->failure = std::string("the handshake failed: ") + tls_lib().ngtcp2_strerror(liberr);
  }
  c->set_closed({false, false, ccerr.error_code, c->handshake_failed ? c->failure : tls_lib().ngtcp2_strerror(liberr)});
  c->fail_everything(c->failure.empty() ? tls_lib().ngtcp2_strerror(liberr) : c->failure);
  linger_then_forget(c);
}

void arm_timer(const std::shared_ptr<ConnState>& c) {
  ngtcp2_tstamp expiry = tls_lib().ngtcp2_conn_get_expiry(c->conn);
  // Most flushes move the expiry later (or leave it): re-arming for each one cancelled
  // the pending wait, which ran its handler and reset the system timer every time.
  if (expiry == UINT64_MAX || (c->timer_waiting && expiry >= c->timer_at)) return;
  ngtcp2_tstamp now = quic_now();
  c->timer_at = expiry;
  c->timer_waiting = true;
  c->timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  c->timer.async_wait([w = std::weak_ptr<ConnState>(c)](boost::system::error_code ec) {
    auto c = w.lock();
    if (ec || !c) return;  // cancelled: a sooner wait replaced this one, or the linger's
    c->timer_waiting = false;
    c->timer_at = UINT64_MAX;
    if (c->dead) return;
    int rv = tls_lib().ngtcp2_conn_handle_expiry(c->conn, quic_now());
    if (rv == 0) {
      conn_path_check(c);
      return conn_flush(c);
    }
    // The idle time-out (or a failed handshake timer): nothing more is sent.
    c->set_closed(
        {false, false, 0, rv == NGTCP2_ERR_IDLE_CLOSE ? "it was idle for too long" : tls_lib().ngtcp2_strerror(rv)});
    if (!c->handshake_done) {
      c->handshake_failed = true;
      c->failure = "no answer to the handshake";
    }
    c->fail_everything(c->failure.empty() ? "the connection timed out" : c->failure);
    c->core->forget(c);
  });
}

// The next stream with data (or an end) to send, after `last`, round robin.
StreamState* next_sender(ConnState& c, std::int64_t& last) {
  auto pick = [&](auto from, auto to) -> StreamState* {
    for (auto it = from; it != to; ++it)
      if (it->second->has_unsent() && !it->second->blocked && !it->second->closed) return it->second.get();
    return nullptr;
  };
  StreamState* s = pick(c.streams.upper_bound(last), c.streams.end());
  if (!s) s = pick(c.streams.begin(), c.streams.upper_bound(last));
  if (s) last = s->id;
  return s;
}

std::size_t unsent_vecs(StreamState& s, ngtcp2_vec* vecs, std::size_t max, std::uint64_t& total) {
  std::size_t n = 0;
  std::uint64_t at = s.chunks_base;
  total = 0;
  for (auto& chunk : s.chunks) {
    std::uint64_t end = at + chunk.size();
    if (end > s.sent && n < max) {
      std::uint64_t skip = s.sent > at ? s.sent - at : 0;
      vecs[n].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
      vecs[n].len = chunk.size() - skip;
      total += vecs[n].len;
      ++n;
    }
    at = end;
  }
  return n;
}

}  // namespace

ngtcp2_tstamp quic_now() {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ConnState::ConnState(std::shared_ptr<EndpointCore> c, const Strand& strand)
    : core(std::move(c)), handshake_wake(strand), streams_wake(strand), timer(strand) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnState::~ConnState() {
  if (conn) tls_lib().ngtcp2_conn_del(conn);
  if (session) tls_lib().gnutls_deinit(session);
}

void ConnState::set_closed(CloseReason why) {
  std::lock_guard lock(close_mutex);
  if (!close_info) close_info = std::move(why);
}

void ConnState::fail_everything(const std::string& why) {
  dead = true;
  core->punch_end(*this);
  path_watch.update([](PathInfo& p) { p.closed = true; });
  if (failure.empty()) failure = why;
  for (auto& [id, s] : streams) {
    if (!s->error) s->error = asio::error::connection_aborted;
    stream_readable(*s);
    stream_writable(*s);
  }
  handshake_wake.notify();
  streams_wake.notify();
  closed_watch.set(true);
}

bool conn_create(const std::shared_ptr<ConnState>& c, const ngtcp2_pkt_hd* hd, const ngtcp2_cid& dcid,
                 std::string& error) {
  ngtcp2_settings settings;
  tls_lib().ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  // Longer than the callers' 10 s limit on a dial, so theirs speaks first ("connection
  // timed out"); it still ends a dial nobody waits for any more.
  settings.handshake_timeout = 15 * NGTCP2_SECONDS;
  settings.max_window = 24u << 20;
  settings.max_stream_window = 16u << 20;
  ngtcp2_transport_params params;
  tls_lib().ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1u << 20;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_data = 8u << 20;
  params.initial_max_streams_bidi = 128;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  // Room for the connection ids a punched connection uses: one for each path it tries,
  // and the way back to its relay.
  params.active_connection_id_limit = 8;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  PathAddrs p(c->local, c->remote_addr);
  ngtcp2_callbacks cb = callbacks(c->server);
  int rv;
  if (c->server) {
    params.original_dcid = hd->dcid;
    rv = tls_lib().ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &p.path, hd->version, &cb, &settings, &params,
                                          nullptr, c.get());
  } else {
    rv = tls_lib().ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &p.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                          nullptr, c.get());
  }
  if (rv != 0) {
    error = tls_lib().ngtcp2_strerror(rv);
    return false;
  }
  std::vector<std::string> alpns = c->server ? c->core->options.alpns : std::vector<std::string>{};
  if (!c->server) alpns.push_back(c->alpn);
  gnutls_certificate_verify_function* verify = verify_peer;
  auto session = tls_session_new(c->server, c->core->identity, alpns, &c->conn_ref, verify);
  if (!session) {
    error = session.error().text();
    return false;
  }
  c->session = *session;
  tls_lib().ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  c->core->add_cid(c, scid.data, scid.datalen);
  if (c->server) c->core->add_cid(c, hd->dcid.data, hd->dcid.datalen);
  c->born_at = settings.initial_ts;
  PathInfo first;
  first.relayed = c->relay != nullptr;
  first.remote = c->remote_addr;
  c->direct_now = !first.relayed;
  c->path_watch.set(first);
  return true;
}

void conn_read(const std::shared_ptr<ConnState>& c, const UdpAddr& local, const UdpAddr& from,
               const std::uint8_t* data, std::size_t len, bool flush) {
  if (c->dead) {
    if (!c->close_packet.empty())
      c->core->send(*c, reinterpret_cast<const std::uint8_t*>(c->close_packet.data()), c->close_packet.size(), from);
    return;
  }
  PathAddrs p(local, from);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp now = quic_now();
  int rv = tls_lib().ngtcp2_conn_read_pkt(c->conn, &p.path, &pi, data, len, now);
  if (rv == 0) {
    if (!is_relayed_addr(from)) c->direct_heard_at = now;
    if (c->relay) conn_path_note(c);
    if (flush) conn_flush(c);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    tls_lib().ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
    CloseReason why{true, ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ccerr.error_code,
                    std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
    if (!c->handshake_done) {
      c->handshake_failed = true;
      c->failure = why.text();
    }
    c->set_closed(why);
    c->fail_everything(why.text());
    linger_then_forget(c);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    c->set_closed({false, false, 0, "dropped"});
    c->fail_everything("the connection was dropped");
    c->core->forget(c);
    return;
  }
  die_with_error(c, rv);
}

void conn_flush(const std::shared_ptr<ConnState>& c) {
  if (c->dead || !c->conn) return;
  for (auto& [id, s] : c->streams) s->blocked = false;
  if (c->relay) conn_keep_alive_set(*c);
  // The packets go into one batch, side by side, and leave together when it is full, when
  // the path changes, and at the end.
  UdpSendBatch& batch = c->core->out;
  batch.clear();
  ngtcp2_path_storage ps;
  tls_lib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = quic_now();
  std::int64_t last = -1;
  for (;;) {
    StreamState* s = next_sender(*c, last);
    ngtcp2_vec vecs[16];
    std::uint64_t total = 0;
    std::size_t nvec = s ? unsent_vecs(*s, vecs, 16, total) : 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool with_fin = s && s->fin_wanted && s->sent + total == s->written;
    if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* into = batch.next();
    ngtcp2_ssize n = tls_lib().ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, into, kUdpPacketMax, &ndatalen,
                                                         flags, s ? s->id : -1, vecs, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += std::uint64_t(ndatalen);
      if (with_fin && std::uint64_t(ndatalen) == total) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->sent = s->written;
        s->fin_sent = true;
        if (!s->error) s->error = asio::error::broken_pipe;
        stream_writable(*s);
        continue;
      }
      c->core->send_batch(*c, batch);
      return die_with_error(c, int(n));
    }
    if (n == 0) break;
    UdpAddr to = addr_from(ps.path.remote);
    if (!batch.same_address(to)) {
      // Another path (a probe, a migration): what is batched goes first, and this packet
      // moves to the front of the emptied batch.
      std::uint8_t packet[kUdpPacketMax];
      std::memcpy(packet, into, std::size_t(n));
      c->core->send_batch(*c, batch);
      std::memcpy(batch.next(), packet, std::size_t(n));
    }
    batch.add(std::size_t(n), to);
    if (batch.full()) c->core->send_batch(*c, batch);
  }
  c->core->send_batch(*c, batch);
  arm_timer(c);
}

void conn_flush_soon(const std::shared_ptr<ConnState>& c) {
  if (c->flush_posted || c->dead || !c->conn) return;
  c->flush_posted = true;
  // Behind the work this thread has queued already (a writer's completion, which then
  // writes its next piece), then onto the strand: a writer that has more at once puts
  // it in the same packets.
  asio::defer(c->core->strand.get_inner_executor(), [c] {
    asio::dispatch(c->core->strand, [c] {
      c->flush_posted = false;
      conn_flush(c);
    });
  });
}

void conn_close(const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string_view reason) {
  if (c->dead || !c->conn) return;
  ngtcp2_connection_close_error ccerr;
  tls_lib().ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_connection_close(c, ccerr);
  c->set_closed({false, true, code, std::string(reason)});
  if (!c->handshake_done) {
    c->handshake_failed = true;
    c->failure = "the attempt was given up";
  }
  c->fail_everything("this computer closed the connection");
  linger_then_forget(c);
}

void credit_consumed(ConnState& c, StreamState* s, std::uint64_t n) {
  if (n == 0 || c.dead || !c.conn) return;
  if (s && !s->closed) tls_lib().ngtcp2_conn_extend_max_stream_offset(c.conn, s->id, n);
  tls_lib().ngtcp2_conn_extend_max_offset(c.conn, n);
}

void stream_abandon(const std::shared_ptr<StreamState>& s) {
  ConnState& c = *s->conn;
  s->dropped = true;
  std::size_t unread = s->unread();
  credit_consumed(c, s.get(), unread);
  s->inbox.clear();
  s->inbox_pos = 0;
  if (c.dead || !c.conn) return;
  if (s->closed || (s->fin_wanted && s->fin_received)) {  // both ends given: let it finish
    if (unread > 0) conn_flush(s->conn);
    return;
  }
  if (s->fin_wanted)
    tls_lib().ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
  else
    tls_lib().ngtcp2_conn_shutdown_stream(c.conn, s->id, 0);
  conn_flush(s->conn);
}

}  // namespace tovrin::net
