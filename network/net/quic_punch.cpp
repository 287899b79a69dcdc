// Punching a direct path for a connection made through a relay: the call through the
// relay, the probes both sides send to each other's addresses, moving the connection
// onto the first address that validates (ngtcp2's path validation and migration), and
// going back to the relay when that path stops answering. Everything runs on the
// endpoint's strand.
#include <sodium.h>

#include <cstring>

#include "network/net/quic_internal.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace {

constexpr auto kPunchEvery = std::chrono::milliseconds(200);
constexpr int kPunchRounds = 25;  // 5 s of probes
constexpr std::size_t kPunchesMax = 64;
constexpr std::size_t kPunchTargetsMax = 2 * kPunchAddrsMax;
// A direct path counts as dead once three probe timeouts went unanswered and nothing
// came over it for this long: a loaded computer that is slow to answer for a moment
// doesn't send its connection back to the relay.
constexpr std::size_t kPtosBeforeFallBack = 3;
constexpr ngtcp2_duration kSilenceBeforeFallBack = 1500 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kPunchedKeepAlive = NGTCP2_SECONDS;
// How far the dialler's probes go until the other side is heard from: past its own
// router (opening the way out there), not as far as the other side's. A router that
// takes a packet nobody asked for into its own stack keeps a record of it that
// clashes with the port it would give its computer's own probe to us, which would
// then leave from another port; probes that die on the way never leave that record.
constexpr int kShortHops = 2;

void add_targets(Punch& p, const std::vector<UdpAddr>& addrs) {
  for (const auto& a : addrs) {
    if (p.targets.size() == kPunchTargetsMax) return;
    if (punch_target_ok(a) && std::find(p.targets.begin(), p.targets.end(), a) == p.targets.end())
      p.targets.push_back(a);
  }
}

std::vector<UdpAddr> own_of(const EndpointCore& core) { return core.own_addrs ? core.own_addrs() : std::vector<UdpAddr>{}; }

// Sends the dialler's call (or the dialled side's answer) through the connection's relay.
void punch_tell(const EndpointCore& core, ConnState& c, Punch& p) {
  PunchCall call;
  call.token = p.token;
  call.answer = p.role == PunchRole::dialled;
  call.addrs = own_of(core);
  p.told = call.addrs;
  c.relay->call(c.relay_peer, punch_call_write(call));
}

void probe_all(EndpointCore& core, const Punch& p) {
  const std::string probe = note_probe(p.token, p.role, false);
  // The dialled side probes only once the dialler's probes opened its router: they
  // left before its call did.
  const int hops = p.role == PunchRole::dialler && !p.heard ? kShortHops : 0;
  for (const auto& t : p.targets) core.send_note(t, probe, hops);
}

// The dialler's next step: validate the next address the other side answered from, or
// end the punch once the probes are over and nothing is left to try.
void punch_step(const std::shared_ptr<ConnState>& c) {
  auto p = c->punch;
  if (!p || p->role != PunchRole::dialler || c->dead) return;
  while (c->confirmed && !p->validating && !c->direct_now && !c->fell_back && p->tried < p->found.size()) {
    auto [index, remote] = p->found[p->tried++];
    PathAddrs to(c->core->socket_local[std::size_t(index)], remote);
    int rv = tls_lib().ngtcp2_conn_initiate_migration(c->conn, &to.path, quic_now());
    if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
      --p->tried;  // the peer hasn't given a spare connection id yet: the next round
      return;
    }
    if (rv == 0) {
      p->validating = true;
      conn_flush_soon(c);
    }
  }
  if (p->rounds_left <= 0 && !p->validating && p->tried >= p->found.size()) c->core->punch_end(*c);
}

void punch_round(const std::weak_ptr<EndpointCore>& weak, const std::shared_ptr<Punch>& p) {
  auto core = weak.lock();
  if (!core || core->closed) return;
  auto c = p->conn.lock();
  if (!c || c->dead || c->punch != p) return;
  probe_all(*core, *p);
  --p->rounds_left;
  if (p->role == PunchRole::dialler) punch_step(c);
  if (c->punch != p) return;  // it ended
  if (p->rounds_left <= 0) {
    // The dialled side stops here; the dialler once a validation under way ends.
    if (p->role == PunchRole::dialled) core->punch_end(*c);
    return;
  }
  p->timer.expires_after(kPunchEvery);
  p->timer.async_wait([weak, p](boost::system::error_code ec) {
    if (!ec) punch_round(weak, p);
  });
}

}  // namespace

UdpAddr addr_from(const ngtcp2_addr& a) {
  UdpAddr out;
  std::memcpy(out.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_in6)));
  out.resize(a.addrlen);
  return out;
}

void EndpointCore::punch_start(const std::shared_ptr<ConnState>& c, PunchRole role, const PunchToken& token,
                               const std::vector<UdpAddr>& targets) {
  if (closed || c->punch || punches.size() >= kPunchesMax || punches.contains(token)) return;
  auto p = std::make_shared<Punch>(strand);
  p->token = token;
  p->role = role;
  p->conn = c;
  p->rounds_left = kPunchRounds;
  add_targets(*p, targets);
  punches[token] = p;
  c->punch = p;
  c->path_watch.update([](PathInfo& info) { info.punching = true; });
  // The first probes go before the call: they have left when the call arrives.
  punch_round(weak_from_this(), p);
  if (role == PunchRole::dialler && c->punch == p) punch_tell(*this, *c, *p);
}

void EndpointCore::punch_end(ConnState& c) {
  if (!c.punch) return;
  c.punch->timer.cancel();
  auto it = punches.find(c.punch->token);
  if (it != punches.end() && it->second == c.punch) punches.erase(it);
  c.punch.reset();
  c.path_watch.update([](PathInfo& info) { info.punching = false; });
}

void EndpointCore::punch_tell_again() {
  for (auto& [token, p] : punches) {
    if (p->role != PunchRole::dialler) continue;
    auto c = p->conn.lock();
    if (!c || c->dead || c->direct_now) continue;
    if (own_of(*this) != p->told) punch_tell(*this, *c, *p);
  }
}

void EndpointCore::punch_heard(int index, const UdpAddr& from, const Note& note) {
  auto it = punches.find(note.token);
  if (it == punches.end()) return;
  auto p = it->second;
  if (note.role == p->role) return;  // our own probe, come back to us (a shared address)
  auto c = p->conn.lock();
  if (!c || c->dead) return;
  if (p->role == PunchRole::dialler) p->heard = true;
  if (note.kind == NoteKind::probe) send_note(from, note_probe(p->token, p->role, true));
  if (p->role != PunchRole::dialler) return;
  std::pair<int, UdpAddr> heard{index, from};
  if (std::find(p->found.begin(), p->found.end(), heard) == p->found.end()) p->found.push_back(heard);
  punch_step(c);
}

void EndpointCore::on_called(const std::shared_ptr<RelayPath>& via, const NodeId& from, const std::string& payload) {
  if (closed) return;
  auto call = punch_call_read(payload);
  if (!call) return;
  if (auto it = punches.find(call->token); it != punches.end()) {
    // The other side's answer to our call, or a call told again with new addresses.
    auto p = it->second;
    auto c = p->conn.lock();
    if (!c || c->dead || c->relay_peer != from || call->answer != (p->role == PunchRole::dialler)) return;
    if (p->role == PunchRole::dialler) p->heard = true;
    add_targets(*p, call->addrs);
    probe_all(*this, *p);
    return;
  }
  // A call is for a connection this endpoint takes: the newest one that relay brought
  // from that computer, not punching yet. Anything else is not answered, so a call alone
  // never makes this endpoint send anything.
  if (call->answer || options.alpns.empty()) return;
  std::shared_ptr<ConnState> target;
  for (const auto& [cid, c] : by_cid) {
    if (!c->server || c->relay.get() != via.get() || c->relay_peer != from || c->dead || c->punch ||
        c->direct_now || c->fell_back)
      continue;
    if (!target || c->born_at > target->born_at) target = c;
  }
  if (!target) return;
  punch_start(target, PunchRole::dialled, call->token, call->addrs);
  if (target->punch) punch_tell(*this, *target, *target->punch);
}

void conn_path_note(const std::shared_ptr<ConnState>& c) {
  if (c->dead || !c->conn) return;
  const ngtcp2_path* path = tls_lib().ngtcp2_conn_get_path(c->conn);
  UdpAddr remote = addr_from(path->remote);
  if (remote != c->remote_addr) {
    c->remote_addr = remote;
    c->direct_now = !is_relayed_addr(remote);
    const bool direct = c->direct_now;
    const auto after = std::chrono::nanoseconds(quic_now() - c->born_at);
    const bool fell_back = c->fell_back;
    c->path_watch.update([&](PathInfo& info) {
      info.relayed = !direct;
      info.remote = remote;
      if (direct && !info.direct_after) info.direct_after = after;
      info.fell_back = fell_back;
    });
    if (direct) c->core->punch_end(*c);
  }
  punch_step(c);
}

void conn_path_validated(ConnState& c, const ngtcp2_path* path, bool) {
  // The next address is tried (or the punch ended) outside ngtcp2's callback, in the
  // step that follows the read or the timer that finished the validation.
  if (!c.punch || c.server || is_relayed_addr(addr_from(path->remote))) return;
  c.punch->validating = false;
}

void conn_path_check(const std::shared_ptr<ConnState>& c) {
  if (c->dead || !c->relay) return;
  if (!c->server && c->direct_now && !c->fell_back) {
    ngtcp2_conn_stat st;
    tls_lib().ngtcp2_conn_get_conn_stat(c->conn, &st);
    ngtcp2_tstamp now = quic_now();
    if (st.pto_count >= kPtosBeforeFallBack && now - c->direct_heard_at >= kSilenceBeforeFallBack) {
      // At once, without waiting for the relay path's validation: it answered before.
      PathAddrs back(relayed_local_addr(), relayed_remote_addr(c->relay_peer));
      if (tls_lib().ngtcp2_conn_initiate_immediate_migration(c->conn, &back.path, now) == 0) c->fell_back = true;
    }
  }
  conn_path_note(c);
}

void conn_keep_alive_set(ConnState& c) {
  bool want = !c.server && c.direct_now && c.relay && !c.streams.empty();
  if (want == c.keep_alive) return;
  c.keep_alive = want;
  tls_lib().ngtcp2_conn_set_keep_alive_timeout(c.conn, want ? kPunchedKeepAlive : 0);
}

}  // namespace tovrin::net
