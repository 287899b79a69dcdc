// The peer-to-peer transport on loopback against plain TCP with TLS 1.3 and the same
// raw Ed25519 keys: handshake time, and throughput of one stream and of 50 streams on
// one connection (50 TLS connections for the baseline). Prints the median of each
// figure over several rounds and the ratio QUIC / TLS of the medians; goals are judged on
// the ratios, measured in the same run.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "network/net/quic.hpp"
#include "network/net/quic_tls.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrin;
using namespace tovrin::net;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kTotal = 64u << 20;  // bytes sent per throughput run
constexpr int kHandshakes = 50;

SecretKey random_key() {
  SecretKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- QUIC ----

Task<void> sink(Stream s) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
  }
  co_await asio::async_write(s, asio::buffer("ok", 2), kTuple);
  s.shutdown_write();
}

Task<void> sink_streams(Connection c) {
  for (;;) {
    auto s = co_await c.accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, sink(std::move(*s)), asio::detached);
  }
}

Task<void> quic_server(QuicEndpoint ep) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, sink_streams(std::move(*c)), asio::detached);
  }
}

Task<void> push(Connection c, std::size_t bytes) {
  auto s = co_await c.open_stream();
  if (!s) co_return;
  std::string block(1 << 16, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += block.size())
    co_await asio::async_write(*s, asio::buffer(block.data(), std::min(block.size(), bytes - sent)), kTuple);
  s->shutdown_write();
  std::string reply;
  co_await asio::async_read(*s, asio::dynamic_buffer(reply), kTuple);
}

struct Figures {
  double handshake_ms = 0, one_mib_s = 0, fifty_mib_s = 0;
};

Task<Result<Figures>> quic_figures() {
  auto ex = co_await asio::this_coro::executor;
  SecretKey server_key = random_key();
  QuicOptions so;
  so.secret = server_key;
  so.alpns = {"bench/1"};
  so.ipv4 = UdpAddr(asio::ip::make_address("127.0.0.1"), 0);
  so.ipv6.reset();
  auto server = QuicEndpoint::bind(ex, so);
  if (!server) co_return std::unexpected(server.error());
  asio::co_spawn(ex, quic_server(*server), asio::detached);
  UdpAddr at = server->local_addrs().front();
  QuicOptions co = so;
  co.secret = random_key();
  co.alpns.clear();
  auto client = QuicEndpoint::bind(ex, co);
  if (!client) co_return std::unexpected(client.error());
  Figures f;
  auto t = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    auto c = co_await client->dial(node_id_of(server_key), at, "bench/1");
    if (!c) co_return std::unexpected(c.error());
  }
  f.handshake_ms = seconds_since(t) * 1000 / kHandshakes;
  auto conn = co_await client->dial(node_id_of(server_key), at, "bench/1");
  if (!conn) co_return std::unexpected(conn.error());
  t = Clock::now();
  co_await push(*conn, kTotal);
  f.one_mib_s = double(kTotal) / (1 << 20) / seconds_since(t);
  t = Clock::now();
  std::vector<Task<void>> all;
  for (int i = 0; i < 50; ++i) all.push_back(push(*conn, kTotal / 50));
  co_await join_all(std::move(all));
  f.fifty_mib_s = double(kTotal) / (1 << 20) / seconds_since(t);
  co_return f;
}

// ---- TCP with TLS 1.3, blocking, one thread per connection ----

constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

gnutls_session_t tls_over(int fd, bool server, const TlsIdentity& id) {
  gnutls_session_t s;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s, kTlsPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.get());
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  int rc;
  do rc = gnutls_handshake(s);
  while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) std::fprintf(stderr, "tls handshake: %s\n", gnutls_strerror(rc));
  return s;
}

void tls_sink(int fd, TlsIdentity id) {
  gnutls_session_t s = tls_over(fd, true, id);
  std::vector<char> buf(1 << 16);
  while (gnutls_record_recv(s, buf.data(), buf.size()) > 0) {
  }
  gnutls_record_send(s, "ok", 2);
  gnutls_bye(s, GNUTLS_SHUT_WR);
  gnutls_deinit(s);
  close(fd);
}

int tcp_connect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void tls_push(std::uint16_t port, const TlsIdentity& id, std::size_t bytes, bool handshake_only) {
  int fd = tcp_connect(port);
  gnutls_session_t s = tls_over(fd, false, id);
  if (!handshake_only) {
    std::string block(1 << 16, 'x');
    for (std::size_t sent = 0; sent < bytes; sent += block.size())
      gnutls_record_send(s, block.data(), std::min(block.size(), bytes - sent));
  }
  gnutls_bye(s, GNUTLS_SHUT_WR);
  char buf[16];
  while (gnutls_record_recv(s, buf, sizeof buf) > 0) {
  }
  gnutls_deinit(s);
  close(fd);
}

Figures tls_figures() {
  TlsIdentity server_id = *TlsIdentity::from_secret(random_key());
  TlsIdentity client_id = *TlsIdentity::from_secret(random_key());
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(lfd, 128);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::uint16_t port = ntohs(sa.sin_port);
  std::thread acceptor([&] {
    for (;;) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(tls_sink, fd, server_id).detach();
    }
  });
  Figures f;
  auto t = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) tls_push(port, client_id, 0, true);
  f.handshake_ms = seconds_since(t) * 1000 / kHandshakes;
  t = Clock::now();
  tls_push(port, client_id, kTotal, false);
  f.one_mib_s = double(kTotal) / (1 << 20) / seconds_since(t);
  t = Clock::now();
  std::vector<std::thread> all;
  for (int i = 0; i < 50; ++i) all.emplace_back(tls_push, port, std::cref(client_id), kTotal / 50, false);
  for (auto& th : all) th.join();
  f.fifty_mib_s = double(kTotal) / (1 << 20) / seconds_since(t);
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  acceptor.join();
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_row(const char* what, const char* unit, const std::vector<double>& quic, const std::vector<double>& tls) {
  double q = median(quic), t = median(tls);
  std::printf("p2p %-14s quic %8.2f %-5s tcp+tls %8.2f %-5s ratio %.2f  (quic %.2f-%.2f, tcp+tls %.2f-%.2f)\n", what, q,
              unit, t, unit, q / t, *std::min_element(quic.begin(), quic.end()),
              *std::max_element(quic.begin(), quic.end()), *std::min_element(tls.begin(), tls.end()),
              *std::max_element(tls.begin(), tls.end()));
}

}  // namespace

// Each transport is measured `rounds` times (the first argument, 5 unless given),
// alternating; the ratios are of the medians.
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto rt = Runtime::create({4, 2});
  if (!rt) return 1;
  std::vector<double> qh, q1, q50, th, t1, t50;
  for (int i = 0; i < rounds; ++i) {
    auto quic = (*rt)->block_on(quic_figures());
    if (!quic) {
      std::fprintf(stderr, "quic: %s\n", quic.error().text().c_str());
      return 1;
    }
    Figures tls = tls_figures();
    qh.push_back(quic->handshake_ms), q1.push_back(quic->one_mib_s), q50.push_back(quic->fifty_mib_s);
    th.push_back(tls.handshake_ms), t1.push_back(tls.one_mib_s), t50.push_back(tls.fifty_mib_s);
  }
  std::printf("p2p medians of %d rounds\n", rounds);
  print_row("handshake", "ms", qh, th);
  print_row("one stream", "MiB/s", q1, t1);
  print_row("fifty streams", "MiB/s", q50, t50);
  return 0;
}
