// Binding this computer's endpoint: relay choice, options, the bound handle, its
// address and the JSON form of addresses.
#include "network/net/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/encodings.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/json.hpp"
#include "network/net/lookup.hpp"
#include "network/net/lookup_dns.hpp"
#include "network/net/punch.hpp"
#include "network/net/relay_client.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace asio = boost::asio;

namespace {

bool addr_less(const UdpAddr& a, const UdpAddr& b) {
  if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
  if (a.address() != b.address()) return a.address() < b.address();
  return a.port() < b.port();
}

// The addresses of this computer's interfaces that a socket bound to `bound` answers on.
std::vector<UdpAddr> direct_addrs(const UdpAddr& bound) {
  if (!bound.address().is_unspecified()) return {bound};
  std::vector<UdpAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (bound.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), bound.port());
    } else if (bound.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
      asio::ip::address_v6 v6(bytes);
      if (v6.is_link_local()) continue;  // needs a scope to be dialled
      out.emplace_back(v6, bound.port());
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

Result<RelayMode> net_relays_option_parse(std::string_view word) {
  if (word == "tovrin") return RelayMode::tovrin;
  if (word == "n0") return RelayMode::n0;
  if (word == "off") return RelayMode::off;
  return fail("relays must be tovrin, n0 or off, not " + quoted_word(word));
}

std::vector<std::string> default_public_relays() { return {"https://relay.n0.tovrin.net"}; }

Status relay_url_check(std::string_view url) {
  // Read as the relay client reads it: an address it could never reach is refused
  // here, before anything is bound, rather than left to fail later unsaid.
  auto target = relay_target_parse(url);
  if (!target) return std::unexpected(std::move(target).error());
  for (unsigned char c : target->host)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' || c == '%')
      return fail("invalid domain character");
  return {};
}

Result<RelaySetting> net_relay_map(RelayMode mode) {
  RelaySetting out;
  if (mode == RelayMode::off) return out;
  if (mode == RelayMode::n0) {
    out.kind = RelaySetting::Kind::defaults;
    out.urls = default_public_relays();
    return out;
  }
  const char* raw = std::getenv("TOVRIN_RELAYS");
  std::string_view value = raw ? raw : "";
  if (!is_valid_utf8(value)) value = {};  // counts as unset
  std::vector<std::string> pieces;
  while (true) {
    auto comma = value.find(',');
    std::string_view piece = trim_white_space(value.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!pieces.empty()) {
    for (const auto& p : pieces) {
      Status ok = relay_url_check(p);
      if (!ok) return fail("TOVRIN_RELAYS: " + ok.error().text());
    }
    out.kind = RelaySetting::Kind::custom;
    out.urls = std::move(pieces);
    return out;
  }
  out.kind = RelaySetting::Kind::defaults;
  out.urls.emplace_back(kBuiltInRelay);
  for (auto& u : default_public_relays()) out.urls.push_back(std::move(u));
  return out;
}

std::string address_text(const EndpointAddress& addr) {
  nlohmann::ordered_json j;
  j["id"] = node_id_hex(addr.id);
  auto list = nlohmann::ordered_json::array();
  std::vector<std::string> relays = addr.relays;
  std::sort(relays.begin(), relays.end());
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  for (const auto& r : relays) list.push_back({{"Relay", r}});
  std::vector<UdpAddr> direct = addr.direct;
  std::sort(direct.begin(), direct.end(), addr_less);
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
  for (const auto& d : direct) list.push_back({{"Ip", socket_addr_text(d)}});
  std::vector<CustomAddr> custom = addr.custom;
  std::sort(custom.begin(), custom.end());
  custom.erase(std::unique(custom.begin(), custom.end()), custom.end());
  for (const auto& c : custom) {
    nlohmann::ordered_json entry;
    entry["id"] = c.id;
    entry["data"] = c.data;
    list.push_back({{"Custom", std::move(entry)}});
  }
  j["addrs"] = std::move(list);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<EndpointAddress> net_endpoint_addr_parse(std::string_view text) {
  nlohmann::json j = json::parse_or_none(text).value_or(nlohmann::json());
  if (!j.is_object() || j.size() != 2 || !j.contains("id") || !j.contains("addrs")) return std::nullopt;
  if (!j["id"].is_string() || !j["addrs"].is_array()) return std::nullopt;
  auto id = hex_decode_array<32>(j["id"].get<std::string>());
  if (!id) return std::nullopt;
  EndpointAddress out;
  out.id = *id;
  for (const auto& entry : j["addrs"]) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    if (entry.contains("Relay") && entry["Relay"].is_string()) {
      out.relays.push_back(entry["Relay"].get<std::string>());
    } else if (entry.contains("Ip") && entry["Ip"].is_string()) {
      auto a = socket_addr_parse(entry["Ip"].get<std::string>());
      if (!a) return std::nullopt;
      out.direct.push_back(*a);
    } else if (entry.contains("Custom")) {
      const nlohmann::json& c = entry["Custom"];
      if (!c.is_object() || c.size() != 2 || !c.contains("id") || !c.contains("data") || !c["id"].is_number_unsigned() ||
          !c["data"].is_array())
        return std::nullopt;
      CustomAddr custom{c["id"].get<std::uint64_t>(), {}};
      for (const auto& byte : c["data"]) {
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
        custom.data.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
      }
      out.custom.push_back(std::move(custom));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// ---- the bound endpoint ----

struct NetEndpoint::Inner : std::enable_shared_from_this<NetEndpoint::Inner> {
  QuicEndpoint quic;
  EndpointOptions options;
  RelaySetting relays;
  Watch<bool> online{false};          // a relay of ours has welcomed us
  Watch<std::uint64_t> republish{0};  // bumped when our address may have changed
  StopSignal stop;                    // set when the endpoint goes
  std::shared_ptr<http::Client> lookup;  // when address lookup is on

  std::mutex relay_mutex;  // guards relay_clients
  // Ours first (in the setting's order), then those other computers' addresses named.
  std::vector<std::shared_ptr<RelayClient>> relay_clients;

  std::shared_ptr<RelayClient> relay_for(const std::string& url, bool ours);
  std::optional<std::string> home_relay();
  /// Asks every relay of ours that is online where our sockets reach it from.
  void learn_outside_again();

  /// Stops publishing, leaves the relays and closes the QUIC endpoint. Idempotent.
  void close() {
    stop.request();
    std::lock_guard lock(relay_mutex);
    for (auto& r : relay_clients) r->close();
    quic.close();
  }
  ~Inner() { close(); }
};

namespace {

// Learns where our socket reaches the relay's answerer from, then counts the endpoint
// online and publishes again: the address published then holds what a router in
// between made of the socket. A relay that doesn't answer over UDP leaves it out (and
// holds the endpoint back from being online for the three tries, under a second).
void learn_outside(const std::shared_ptr<NetEndpoint::Inner>& inner, std::optional<UdpAddr> answerer) {
  auto learning = [](std::weak_ptr<NetEndpoint::Inner> weak, Task<Result<UdpAddr>> asked) -> Task<void> {
    (void)co_await std::move(asked);
    auto inner = weak.lock();
    if (!inner) co_return;
    inner->online.set(true);
    inner->republish.update([](std::uint64_t& n) { ++n; });
  };
  if (!answerer) {
    inner->online.set(true);
    inner->republish.update([](std::uint64_t& n) { ++n; });
    return;
  }
  asio::co_spawn(inner->quic.executor(), learning(inner, inner->quic.learn_outside(*answerer)), asio::detached);
}

}  // namespace

std::shared_ptr<RelayClient> NetEndpoint::Inner::relay_for(const std::string& url, bool ours) {
  std::lock_guard lock(relay_mutex);
  for (auto& r : relay_clients)
    if (r->url() == url) return r;
  std::function<void(std::optional<UdpAddr>)> on_welcome;
  if (ours)
    on_welcome = [weak = weak_from_this()](std::optional<UdpAddr> answerer) {
      if (auto inner = weak.lock()) learn_outside(inner, answerer);
    };
  auto key = options.secret_key;
  relay_clients.push_back(
      RelayClient::start(quic.executor(), url, key, quic.relay_inbox(), std::move(on_welcome), quic.relay_call_inbox()));
  sodium_memzero(key.data(), key.size());
  return relay_clients.back();
}

void NetEndpoint::Inner::learn_outside_again() {
  std::vector<std::optional<UdpAddr>> answerers;
  {
    std::lock_guard lock(relay_mutex);
    for (const auto& url : relays.urls)
      for (const auto& r : relay_clients)
        if (r->url() == url && r->is_online()) answerers.push_back(r->answerer());
  }
  quic.forget_outside();
  auto self = shared_from_this();
  for (auto& a : answerers) learn_outside(self, a);
}

std::optional<std::string> NetEndpoint::Inner::home_relay() {
  std::lock_guard lock(relay_mutex);
  for (const auto& url : relays.urls)
    for (const auto& r : relay_clients)
      if (r->url() == url && r->is_online()) return url;
  return std::nullopt;
}

const NodeId& NetEndpoint::node_id() const { return inner_->quic.node_id(); }
const EndpointOptions& NetEndpoint::options() const { return inner_->options; }
const RelaySetting& NetEndpoint::relays() const { return inner_->relays; }
std::vector<UdpAddr> NetEndpoint::local_addrs() const { return inner_->quic.local_addrs(); }
QuicEndpoint& NetEndpoint::quic() const { return inner_->quic; }

EndpointAddress NetEndpoint::addr() const {
  EndpointAddress out;
  out.id = node_id();
  if (auto home = inner_->home_relay()) out.relays.push_back(*home);
  for (const auto& bound : local_addrs())
    for (auto& a : direct_addrs(bound)) out.direct.push_back(a);
  for (const auto& a : inner_->quic.outside_addrs()) out.direct.push_back(a);
  return out;
}

namespace {

// Through the relay at `url`, punching a direct path to `punch_to` (and to what the
// other side answers) at the same time.
Task<Result<Connection>> dial_through(std::shared_ptr<NetEndpoint::Inner> inner, NodeId id, std::string url,
                                      std::string alpn, std::vector<UdpAddr> punch_to, StopSignal lost) {
  if (inner->stop.stopped()) co_return fail(std::string(kEndpointClosed));
  auto relay = inner->relay_for(url, false);
  auto ready = co_await until_stopped(relay->ready(), lost);
  if (!ready) co_return std::unexpected(std::move(ready).error());
  co_return co_await inner->quic.dial_relayed(id, relay, std::move(alpn), std::move(punch_to));
}

using Attempt = std::function<Task<Result<Connection>>(StopSignal lost)>;

// How long a dial that can go through a relay keeps its first packets from a computer's
// public addresses; a relay attempt failing ends the wait sooner.
constexpr auto kPublicAfter = std::chrono::seconds(1);

// Loopback, link-local, the private ranges and the carriers' shared space: addresses of
// this network or the next, where nothing stands between the two computers that
// minds a packet it didn't ask for.
bool address_is_nearby(const asio::ip::address& ip) {
  if (ip.is_loopback()) return true;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return address_is_nearby(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_link_local() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

Task<Result<Connection>> relay_attempt(std::shared_ptr<NetEndpoint::Inner> inner, NodeId id, std::string url,
                                       std::string alpn, std::vector<UdpAddr> punch_to, StopSignal lost,
                                       Watch<std::size_t> relays_failed) {
  auto r = co_await dial_through(std::move(inner), id, std::move(url), std::move(alpn), std::move(punch_to), lost);
  if (!r) relays_failed.update([](std::size_t& n) { ++n; });
  co_return r;
}

Task<Status> all_failed(Watch<std::size_t> failed, std::size_t of) {
  auto r = co_await failed.wait_until([of](std::size_t n) { return n >= of; });
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Status{};
}

// A public address is dialled once the relays had their head start: the dial's first
// packet there would reach the other computer's router before that computer sent
// anything our way, and a router that takes such a packet into its own stack keeps a
// record of it that makes it give its computer's own packets to us another port, so
// that the punch the relay's call starts could not meet. By then the punch has opened
// both routers, or the relays failed.
Task<Result<Connection>> public_attempt(QuicEndpoint quic, NodeId id, UdpAddr at, std::string alpn, StopSignal lost,
                                        Watch<std::size_t> relays_failed, std::size_t relays) {
  (void)co_await until_stopped(with_timeout(all_failed(relays_failed, relays), kPublicAfter), lost);
  if (lost.stopped()) co_return fail("another path was quicker");
  co_return co_await quic.dial(id, at, std::move(alpn));
}

// Every attempt at once; the first handshake that completes wins. The attempts run as
// tasks of their own and are never cancelled from here: cancelling a dial as its
// handshake completes can touch freed memory in Asio's co_spawn. A lost attempt ends
// with its handshake (at most the handshake's time-out) and closes what it got; its
// wait for a relay ends at once.
Task<Result<Connection>> first_connection(std::vector<Attempt> attempts) {
  struct Race {
    std::mutex mutex;  // guards the three below; never held across an await
    std::optional<Connection> won;
    std::optional<Error> first_error;
    std::size_t failed = 0;
    Watch<bool> settled{false};
    StopSignal lost;
  };
  auto race = std::make_shared<Race>();
  auto ex = co_await asio::this_coro::executor;
  std::size_t total = attempts.size();
  for (auto& attempt : attempts) {
    asio::co_spawn(
        ex,
        [](Attempt start, std::shared_ptr<Race> race, std::size_t total) -> Task<void> {
          auto r = co_await start(race->lost);
          bool settled = false;
          {
            std::lock_guard lock(race->mutex);
            if (r && race->won) {
              r->close(0, "");  // another path was quicker
            } else if (r) {
              race->won = std::move(*r);
              settled = true;
            } else {
              if (!race->first_error) race->first_error = r.error();
              settled = ++race->failed == total;
            }
          }
          if (settled) {
            race->lost.request();
            race->settled.set(true);
          }
        }(std::move(attempt), race, total),
        asio::detached);
  }
  auto done = co_await race->settled.wait_until([](bool s) { return s; });
  if (!done) co_return std::unexpected(std::move(done).error());
  std::lock_guard lock(race->mutex);
  if (race->won) co_return *race->won;
  co_return std::unexpected(race->first_error ? *race->first_error : Error("no address answered"));
}

// Asks the lookup service and its DNS zone at once; the first address found wins. When
// neither finds one, the service's own answer is the one given. As with the dials, the
// slower question is left to end by itself (each has its own time limit).
Task<Result<EndpointAddress>> find_anywhere(std::shared_ptr<http::Client> client, NodeId id) {
  struct Race {
    std::mutex mutex;  // guards the three below; never held across an await
    std::optional<EndpointAddress> found;
    std::optional<Error> service_error;
    int failed = 0;
    Watch<bool> settled{false};
  };
  auto race = std::make_shared<Race>();
  auto settle = [race](Result<EndpointAddress> r, bool from_service) {
    bool done = false;
    {
      std::lock_guard lock(race->mutex);
      if (r && !race->found) race->found = std::move(*r), done = true;
      if (!r && from_service) race->service_error = r.error();
      if (!r) done = ++race->failed == 2;
    }
    if (done) race->settled.set(true);
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](std::shared_ptr<http::Client> client, NodeId id, decltype(settle) settle) -> Task<void> {
        settle(co_await lookup_find(*client, id), true);
      }(client, id, settle),
      asio::detached);
  asio::co_spawn(
      ex,
      [](NodeId id, decltype(settle) settle) -> Task<void> { settle(co_await lookup_find_dns(id), false); }(id, settle),
      asio::detached);
  auto done = co_await race->settled.wait_until([](bool s) { return s; });
  if (!done) co_return std::unexpected(std::move(done).error());
  std::lock_guard lock(race->mutex);
  if (race->found) co_return *race->found;
  co_return std::unexpected(race->service_error.value_or(Error(std::string(kLookupKnowsNone))));
}

}  // namespace

Task<Result<Connection>> NetEndpoint::dial(const EndpointAddress& addr, std::string alpn) const {
  EndpointAddress to = addr;
  if (to.direct.empty() && to.relays.empty()) {
    if (!inner_->lookup) co_return fail("no address is known for that computer");
    auto found = co_await find_anywhere(inner_->lookup, to.id);
    to = TOVRIN_CO_TRY(std::move(found));
    if (to.direct.empty() && to.relays.empty()) co_return fail("the address lookup knows no way to that computer");
  }
  if (to.direct.empty() && inner_->relays.kind == RelaySetting::Kind::none)
    co_return fail("that computer can only be reached through a relay, and relays are off here");
  std::vector<Attempt> attempts;
  const std::size_t relays = inner_->relays.kind == RelaySetting::Kind::none ? 0 : to.relays.size();
  Watch<std::size_t> relays_failed{0};
  for (const auto& a : to.direct) {
    if (relays > 0 && !address_is_nearby(a.address())) {
      attempts.push_back([quic = inner_->quic, id = to.id, a, alpn, relays_failed, relays](StopSignal lost) {
        return public_attempt(quic, id, a, alpn, lost, relays_failed, relays);
      });
    } else {
      attempts.push_back([quic = inner_->quic, id = to.id, a, alpn](StopSignal) mutable { return quic.dial(id, a, alpn); });
    }
  }
  if (relays > 0)
    for (const auto& url : to.relays)
      attempts.push_back([inner = inner_, id = to.id, url, alpn, direct = to.direct, relays_failed](StopSignal lost) {
        return relay_attempt(inner, id, url, alpn, direct, lost, relays_failed);
      });
  co_return co_await first_connection(std::move(attempts));
}

Task<void> NetEndpoint::online() const {
  if (inner_->relays.kind == RelaySetting::Kind::none) co_return;
  co_await inner_->online.wait_until([](bool on) { return on; });
}

void NetEndpoint::network_changed() const {
  // Direct paths are read from the interfaces at each look; the routers' view of our
  // sockets is asked again, and what is published is published again.
  inner_->learn_outside_again();
  inner_->republish.update([](std::uint64_t& n) { ++n; });
}

void NetEndpoint::close() const { inner_->close(); }
bool NetEndpoint::is_closed() const { return inner_->quic.is_closed(); }

namespace {

// Publishes the endpoint's address at the start, whenever it may have changed, every
// 5 minutes, and 30 s after a failed try, until the endpoint goes.
Task<void> publisher(std::weak_ptr<NetEndpoint::Inner> weak, std::shared_ptr<http::Client> client, StopSignal stop,
                     Watch<std::uint64_t> republish) {
  for (;;) {
    std::uint64_t seen = republish.version();
    EndpointAddress addr;
    SecretKey key;
    {
      auto inner = weak.lock();
      if (!inner) co_return;
      addr = NetEndpoint(inner).addr();
      key = inner->options.secret_key;
    }
    auto published = co_await until_stopped(lookup_publish(*client, key, addr), stop);
    sodium_memzero(key.data(), key.size());
    if (stop.stopped()) co_return;
    std::chrono::seconds pause = published ? std::chrono::seconds(300) : std::chrono::seconds(30);
    // A change, the pause running out and the stop all end the wait alike.
    (void)co_await until_stopped(with_timeout(republish.changed(seen), pause), stop);
    if (stop.stopped()) co_return;
  }
}

}  // namespace

Task<Result<NetEndpoint>> net_endpoint_bind(EndpointOptions options) {
  auto relays = net_relay_map(options.relay_mode);
  if (!relays) co_return std::unexpected(std::move(relays).error());
  QuicOptions q;
  q.secret = options.secret_key;
  q.alpns = options.alpns;
  q.ipv4 = UdpAddr(asio::ip::address_v4::any(), options.ipv4_port.value_or(0));
  // GnuTLS and ngtcp2 are read from disk the first time: on the blocking pool.
  (void)co_await run_blocking([] { return tls_lib().loaded; });
  auto quic = QuicEndpoint::bind(co_await asio::this_coro::executor, std::move(q));
  if (!quic) co_return fail("binding the peer-to-peer endpoint failed: " + quic.error().text());
  auto inner = std::make_shared<NetEndpoint::Inner>();
  inner->quic = std::move(*quic);
  inner->options = std::move(options);
  inner->relays = std::move(*relays);
  // A punch tells the other computer where this one is: its addresses as published.
  inner->quic.set_own_addrs([weak = std::weak_ptr<NetEndpoint::Inner>(inner)] {
    auto held = weak.lock();
    return held ? NetEndpoint(held).addr().direct : std::vector<UdpAddr>{};
  });
  for (const auto& url : inner->relays.urls) inner->relay_for(url, true);
  if (inner->options.address_lookup) {
    inner->lookup = std::make_shared<http::Client>(inner->quic.executor());
    asio::co_spawn(inner->quic.executor(),
                   publisher(inner, inner->lookup, inner->stop, inner->republish), asio::detached);
  }
  co_return NetEndpoint(std::move(inner));
}

Task<Result<NetEndpoint>> net_endpoint_start(const SecretKey& key, const std::vector<std::string>& alpns,
                                             RelayMode mode, bool address_lookup) {
  EndpointOptions o;
  o.secret_key = key;
  o.alpns = alpns;
  o.relay_mode = mode;
  o.address_lookup = address_lookup;
  return net_endpoint_bind(std::move(o));
}

Task<void> net_endpoint_online_wait(const NetEndpoint& endpoint, std::chrono::steady_clock::duration limit) {
  if (endpoint.options().relay_mode == RelayMode::off) co_return;
  auto waiting = [](NetEndpoint ep) -> Task<Status> {
    co_await ep.online();
    co_return Status{};
  };
  co_await with_timeout(waiting(endpoint), limit);
}

std::string net_endpoint_addr_json(const NetEndpoint& endpoint) { return address_text(endpoint.addr()); }

}  // namespace tovrin::net
