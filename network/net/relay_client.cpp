// The relay connection: reaching the relay, proving our node id, passing packets both
// ways, and coming back after a loss.
#include "network/net/relay_client.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <mutex>

#include "base/text.hpp"
#include "network/net/relay_tls.hpp"

namespace tovrin::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kRelayClientTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxQueued = 4u << 20;  // beyond this, packets are dropped like a full socket's
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);
constexpr auto kGreetingLimit = std::chrono::seconds(15);

std::string frame(std::uint8_t type, std::string_view payload) {
  std::string out(5, '\0');
  out[0] = char(type);
  auto n = std::uint32_t(payload.size());
  out[1] = char(n >> 24), out[2] = char(n >> 16), out[3] = char(n >> 8), out[4] = char(n);
  out.append(payload);
  return out;
}

}  // namespace

Result<RelayTarget> relay_target_parse(std::string_view url) {
  RelayTarget t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8), t.tls = true, t.port = "443";
  } else if (url.starts_with("http://")) {
    rest = url.substr(7), t.port = "80";
  } else {
    return fail("a relay's address begins with http:// or https://");
  }
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("the relay's address has an unclosed [");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("the relay's address has a bad port");
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A colon with no port after it names the scheme's own, as in any web address.
  if (!port.empty()) t.port = std::string(port);
  if (host.empty()) return fail("the relay's address has no host");
  if (t.port.empty() || t.port.size() > 5 || t.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(t.port) > 65535)
    return fail("the relay's address has a bad port");
  t.host = std::string(host);
  while (path.ends_with('/')) path.remove_suffix(1);
  t.path = std::string(path) + "/relay";
  return t;
}

struct RelayClient::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)), socket(strand), wake(strand), pause(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  ~State() { sodium_memzero(secret.data(), secret.size()); }

  asio::strand<Executor> strand;
  std::string url;
  SecretKey secret{};
  NodeId id{};
  RelayInbox inbox;
  RelayInbox calls;
  std::weak_ptr<RelayClient> client;
  std::function<void(std::optional<UdpAddr>)> on_welcome;
  std::function<void(bool online, bool failed)> report;  // updates the client's link

  // On the strand:
  tcp::socket socket;
  std::unique_ptr<RelayTls> tls;  // for https relays, over `socket`
  asio::steady_timer wake;   // cancelled when there is something to write, or on close
  asio::steady_timer pause;  // between attempts
  std::deque<std::string> out;
  std::size_t queued = 0;
  bool closed = false;

  mutable std::mutex mutex;  // guards the three below, read from any thread
  std::optional<std::string> observed;
  std::optional<std::string> failure;
  std::optional<UdpAddr> answerer;  // the relay's UDP answerer: its address, the same port

  void notify() {
    wake.cancel();
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void set_failure(std::string why) {
    std::lock_guard lock(mutex);
    failure = std::move(why);
  }
  std::optional<UdpAddr> udp_answerer() const {
    std::lock_guard lock(mutex);
    return answerer;
  }
};

namespace {

using State = RelayClient::State;

// Reads exactly `size` bytes, through TLS when the relay is https.
Task<Status> read_bytes(State& st, void* data, std::size_t size) {
  if (st.tls) co_return co_await st.tls->read_exact(data, size);
  auto [ec, n] = co_await asio::async_read(st.socket, asio::buffer(data, size), kRelayClientTuple);
  if (ec) co_return fail(ec == asio::error::eof ? std::string(kRelayClosed) : "reading from the relay: " + ec.message());
  co_return Status{};
}

Task<Result<std::pair<std::uint8_t, std::string>>> read_frame(State& st) {
  std::uint8_t head[5];
  Status got_head = co_await read_bytes(st, head, sizeof head);
  TOVRIN_CO_TRY_STATUS(std::move(got_head));
  std::size_t len = (std::size_t(head[1]) << 24) | (std::size_t(head[2]) << 16) | (std::size_t(head[3]) << 8) | head[4];
  if (len > relay_frame::kMaxPayload) co_return fail("the relay sent a frame too large to take");
  std::string payload(len, '\0');
  Status got_payload = co_await read_bytes(st, payload.data(), len);
  TOVRIN_CO_TRY_STATUS(std::move(got_payload));
  co_return std::pair{head[0], std::move(payload)};
}

Task<Status> write_all(State& st, std::string data) {
  if (st.tls) co_return co_await st.tls->write_all(data);
  auto [ec, n] = co_await asio::async_write(st.socket, asio::buffer(data), kRelayClientTuple);
  if (ec) co_return fail("writing to the relay: " + ec.message());
  co_return Status{};
}

// Connects and asks for the upgrade; the socket is then ready for frames.
Task<Status> reach(State& st, const RelayTarget& target) {
  tcp::resolver resolver(st.strand);
  auto [rec, found] = co_await resolver.async_resolve(target.host, target.port, kRelayClientTuple);
  if (rec) co_return fail("finding the relay " + outside_line(target.host) + ": " + rec.message());
  auto [cec, at] = co_await asio::async_connect(st.socket, found, kRelayClientTuple);
  if (cec) co_return fail("connecting to the relay: " + cec.message());
  {
    std::lock_guard lock(st.mutex);
    st.answerer = UdpAddr(at.address(), at.port());
  }
  // Frames are small and answered at once: none may wait for the relay's acknowledgement.
  boost::system::error_code nodelay_ec;
  st.socket.set_option(tcp::no_delay(true), nodelay_ec);
  if (target.tls) {
    auto made = co_await RelayTls::make(st.socket, target.host);
    st.tls = TOVRIN_CO_TRY(std::move(made));
    Status shook = co_await st.tls->handshake();
    TOVRIN_CO_TRY_STATUS(std::move(shook));
  }
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + host + ":" + target.port +
                        "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kRelayUpgrade) + "\r\n\r\n";
  Status asked = co_await write_all(st, std::move(request));
  TOVRIN_CO_TRY_STATUS(std::move(asked));
  // Byte by byte up to the blank line, so no frame byte is read into a buffer here.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 8192) co_return fail("the relay's answer is not a relay's");
    char c;
    Status got = co_await read_bytes(st, &c, 1);
    if (!got) co_return fail("the relay closed the connection before answering");
    head.push_back(c);
  }
  if (!head.starts_with("HTTP/1.1 101"))
    co_return fail("the relay refused the connection: " + outside_line(head.substr(0, head.find('\r'))));
  co_return Status{};
}

// Proves our node id: the challenge, our hello, the welcome.
Task<Status> introduce(State& st) {
  auto first = co_await read_frame(st);
  auto challenge = TOVRIN_CO_TRY(std::move(first));
  if (challenge.first != relay_frame::challenge || challenge.second.size() != 32)
    co_return fail("the relay did not send its challenge");
  std::string message = std::string(kRelayHelloContext) + challenge.second;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, st.secret.data());
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  std::string hello(reinterpret_cast<const char*>(st.id.data()), st.id.size());
  hello.append(reinterpret_cast<const char*>(sig), sizeof sig);
  Status greeted = co_await write_all(st, frame(relay_frame::hello, hello));
  TOVRIN_CO_TRY_STATUS(std::move(greeted));
  auto answer = co_await read_frame(st);
  auto welcome = TOVRIN_CO_TRY(std::move(answer));
  if (welcome.first == relay_frame::refused)
    co_return fail("the relay refused this computer: " + outside_line(welcome.second));
  if (welcome.first != relay_frame::welcome) co_return fail("the relay did not welcome this computer");
  std::lock_guard lock(st.mutex);
  st.observed = outside_line(welcome.second);
  co_return Status{};
}

Task<void> reader(std::shared_ptr<State> st) {
  for (;;) {
    auto got = co_await read_frame(*st);
    if (!got) {
      if (!st->closed) st->set_failure(got.error().text());
      co_return;
    }
    bool packet = got->first == relay_frame::receive, called = got->first == relay_frame::called;
    if ((!packet && !called) || got->second.size() < 32) continue;  // unknown frames are skipped
    NodeId from;
    std::copy_n(got->second.begin(), 32, from.begin());
    auto via = st->client.lock();
    if (!via) co_return;
    if (packet) st->inbox(std::move(via), from, got->second.substr(32));
    else if (st->calls) st->calls(std::move(via), from, got->second.substr(32));
  }
}

Task<void> writer(std::shared_ptr<State> st) {
  while (!st->closed) {
    if (st->out.empty()) {
      co_await st->wake.async_wait(kRelayClientTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;  // the reader ended
      continue;
    }
    std::string next = std::move(st->out.front());
    st->out.pop_front();
    st->queued -= next.size();
    auto sent = co_await write_all(*st, std::move(next));
    if (!sent) {
      st->set_failure(sent.error().text());
      co_return;
    }
  }
}

// One connection, from reaching the relay until it is lost.
// A relay that takes a connection and never finishes the greeting is given up after a
// while: closing the socket ends whatever waits on it.
void limit_greeting(const std::shared_ptr<State>& st, asio::steady_timer& limit, std::shared_ptr<bool> timed_out) {
  limit.expires_after(kGreetingLimit);
  limit.async_wait([st, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    st->socket.close(ignored);
  });
}

Task<bool> session(std::shared_ptr<State> st, const RelayTarget& target) {
  asio::steady_timer limit(st->strand);
  auto timed_out = std::make_shared<bool>(false);
  limit_greeting(st, limit, timed_out);
  Status ok = co_await reach(*st, target);
  if (ok) ok = co_await introduce(*st);
  limit.cancel();
  if (!ok || *timed_out) {
    st->set_failure(*timed_out ? "the relay did not answer in time" : ok.error().text());
    co_return false;
  }
  st->report(true, false);
  if (st->on_welcome) st->on_welcome(st->udp_answerer());
  (void)co_await detail::first_of(reader(st), writer(st));
  co_return true;
}

Task<void> run(std::shared_ptr<State> st) {
  auto target = relay_target_parse(st->url);
  if (!target) {
    st->set_failure(target.error().text());
    st->report(false, true);
    co_return;
  }
  auto pause = std::chrono::steady_clock::duration(kFirstPause);
  while (!st->closed) {
    bool welcomed = co_await session(st, *target);
    st->report(false, !welcomed);
    boost::system::error_code ignored;
    st->socket.close(ignored);
    st->tls.reset();
    st->out.clear();
    st->queued = 0;
    if (st->closed) break;
    if (welcomed) pause = kFirstPause;
    st->pause.expires_after(pause);
    co_await st->pause.async_wait(kRelayClientTuple);
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

}  // namespace

std::shared_ptr<RelayClient> RelayClient::start(Executor executor, std::string url, const SecretKey& key,
                                                RelayInbox inbox,
                                                std::function<void(std::optional<UdpAddr>)> on_welcome,
                                                RelayInbox calls) {
  std::shared_ptr<RelayClient> client(new RelayClient());
  client->url_ = url;
  auto st = std::make_shared<State>(executor);
  st->url = std::move(url);
  st->secret = key;
  st->id = node_id_of(key);
  st->inbox = std::move(inbox);
  st->calls = std::move(calls);
  st->client = client;
  st->on_welcome = std::move(on_welcome);
  st->report = [link = client->link_](bool online, bool failed) mutable {
    link.update([&](RelayLink& l) {
      l.online = online;
      if (failed) ++l.failures;
    });
  };
  client->state_ = st;
  asio::co_spawn(st->strand, run(st), asio::detached);
  return client;
}

RelayClient::~RelayClient() { close(); }

std::optional<std::string> RelayClient::observed() const {
  std::lock_guard lock(state_->mutex);
  return state_->observed;
}

std::optional<UdpAddr> RelayClient::answerer() const { return state_->udp_answerer(); }

std::optional<std::string> RelayClient::last_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

namespace {

void queue_frame(const std::shared_ptr<State>& st, std::uint8_t type, const NodeId& to, std::string body) {
  asio::post(st->strand, [st, type, to, b = std::move(body)] {
    if (st->closed || !st->socket.is_open() || st->queued > kMaxQueued) return;
    std::string payload(reinterpret_cast<const char*>(to.data()), to.size());
    payload += b;
    st->out.push_back(frame(type, payload));
    st->queued += st->out.back().size();
    st->notify();
  });
}

}  // namespace

void RelayClient::send(const NodeId& to, std::string packet) { queue_frame(state_, relay_frame::send, to, std::move(packet)); }

void RelayClient::call(const NodeId& to, std::string call) { queue_frame(state_, relay_frame::call, to, std::move(call)); }

void RelayClient::close() {
  asio::post(state_->strand, [st = state_] {
    if (st->closed) return;
    st->closed = true;
    boost::system::error_code ignored;
    st->socket.close(ignored);
    st->wake.cancel();
    st->pause.cancel();
  });
}

Task<Status> RelayClient::ready() const {
  auto start = link_.get().failures;
  auto link = co_await link_.wait_until([start](const RelayLink& l) { return l.online || l.failures > start; });
  if (!link) co_return std::unexpected(std::move(link).error());
  if (link->online) co_return Status{};
  co_return fail(last_failure().value_or("the relay can't be reached"));
}

}  // namespace tovrin::net
