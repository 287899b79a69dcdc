// The private-group road: HTTP/1.1 over one peer-to-peer connection (the pooled client,
// the gate, a stream per request) against the same answers asked directly over loopback
// TCP, in the same run. Small requests in a row, long streamed answers, concurrent
// streams, and the CPU this process spends a relayed piece. Prints each figure beside the direct one
// and whether its goal was met; exits 1 when one was missed.
#include <sodium.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"
#include "network/net/peer_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrin;
using namespace tovrin::net;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A piece as an engine streams it: one chat-completion delta, about 140 bytes.
std::string piece_event(int i) {
  return R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"piece )" +
         std::to_string(i) + R"( of the answer"}}]})";
}

constexpr int kPieces = 1000;

http::ServerResponse small_answer() { return http::text_response(200, R"({"ok":true})", "application/json"); }
http::ServerResponse pieces_answer() {
  return http::sse_response([](http::StreamWriter& w) -> Task<void> {
    for (int i = 0; i < kPieces; ++i)
      if (!co_await w.data(piece_event(i))) co_return;
    co_await w.data("[DONE]");
  });
}

// One way of asking: a small request, or a streamed answer counted in pieces.
struct Asker {
  virtual ~Asker() = default;
  virtual Task<bool> small() = 0;
  virtual Task<int> pieces() = 0;  // the events received before the end
};

int count_events(std::string_view bytes) {
  int n = 0;
  for (std::size_t at = 0; (at = bytes.find("data: ", at)) != std::string_view::npos; at += 6) ++n;
  return n;
}

struct DirectAsker : Asker {
  http::Client client;
  std::string base;
  DirectAsker(asio::any_io_executor ex, std::uint16_t port)
      : client(ex), base("http://127.0.0.1:" + std::to_string(port)) {}
  Task<bool> small() override {
    http::Request r;
    r.url = base + "/small";
    auto got = co_await client.fetch(r);
    co_return got && got->status == 200;
  }
  Task<int> pieces() override {
    http::Request r;
    r.url = base + "/pieces";
    auto opened = co_await client.open(r);
    if (!opened) co_return 0;
    std::string all;
    for (;;) {
      auto piece = co_await opened->next();
      if (!piece || !*piece) break;
      all += **piece;
    }
    co_return count_events(all) - 1;
  }
};

struct RoadAsker : Asker {
  std::shared_ptr<PeerClient> client;
  EndpointAddress to;
  static PeerRequest get(std::string target) {
    PeerRequest r;
    r.target = std::move(target);
    r.headers = {{"host", "tovrin-host"}};
    return r;
  }
  Task<bool> small() override {
    auto sent = co_await net::net_host_http_send(*client, to, get("/small"));
    if (!sent || sent->status() != 200) co_return false;
    auto body = co_await sent->read_all();
    co_return body.has_value();
  }
  Task<int> pieces() override {
    auto sent = co_await net::net_host_http_send(*client, to, get("/pieces"));
    if (!sent) co_return 0;
    std::string all;
    for (;;) {
      auto piece = co_await sent->next();
      if (!piece || !*piece) break;
      all += **piece;
    }
    co_return count_events(all) - 1;
  }
};

struct InARow {
  std::vector<double> ms;
  int failures = 0;
};

Task<InARow> small_in_a_row(Asker& a, int n) {
  InARow out;
  out.ms.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (!co_await a.small()) ++out.failures;
    out.ms.push_back(ms_since(t));
  }
  co_return out;
}

struct Long {
  int cut = 0;
  double ms = 0, cpu = 0;
};

Task<Long> long_answers(Asker& a, int n) {
  Long out;
  auto t = Clock::now();
  double c = cpu_ms();
  for (int i = 0; i < n; ++i)
    if (co_await a.pieces() != kPieces) ++out.cut;
  out.ms = ms_since(t);
  out.cpu = cpu_ms() - c;
  co_return out;
}

struct Concurrent {
  long done = 0, failures = 0;
  double seconds = 0;
};

Task<Concurrent> concurrent(Asker& a, int streams, std::chrono::seconds for_how_long) {
  auto done = std::make_shared<std::atomic<long>>(0), failed = std::make_shared<std::atomic<long>>(0);
  auto until = Clock::now() + for_how_long;
  auto t = Clock::now();
  std::vector<Task<void>> tasks;
  for (int i = 0; i < streams; ++i)
    tasks.push_back([](Asker& a, Clock::time_point until, auto done, auto failed) -> Task<void> {
      while (Clock::now() < until) {
        if (co_await a.small()) ++*done;
        else ++*failed;
      }
    }(a, until, done, failed));
  co_await join_all(std::move(tasks));
  co_return Concurrent{done->load(), failed->load(), std::chrono::duration<double>(Clock::now() - t).count()};
}

SecretKey random_key() {
  SecretKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

std::unique_ptr<RoadAsker> make_road(const NetEndpoint& member, const NetEndpoint& host) {
  auto road = std::make_unique<RoadAsker>();
  road->client = std::make_shared<PeerClient>(std::string(kHostAlpn), EndpointSlot(member));
  road->to.id = host.node_id();
  road->to.direct = {UdpAddr(asio::ip::make_address("127.0.0.1"), host.local_addrs().front().port())};
  return road;
}

// Outside the coroutines: g++ 12 fails on node ids (arrays) built inside one.
ServedTable served_to(const NodeId& member) {
  std::vector<NodeId> ids;
  ids.push_back(member);
  auto routes = std::make_shared<PeerRouter>();
  routes->add("GET", "/small", [](http::ServerRequest, RemotePeer) -> Task<http::ServerResponse> { co_return small_answer(); });
  routes->add("GET", "/pieces", [](http::ServerRequest, RemotePeer) -> Task<http::ServerResponse> { co_return pieces_answer(); });
  auto table = std::make_shared<std::vector<ServedProtocol>>();
  table->push_back(ServedProtocol{std::string(kHostAlpn), routes, std::make_shared<Allowlist>(std::move(ids))});
  return table;
}

http::Router direct_routes() {
  http::Router r;
  r.add("GET", "/small", [](http::ServerRequest) -> Task<http::ServerResponse> { co_return small_answer(); });
  r.add("GET", "/pieces", [](http::ServerRequest) -> Task<http::ServerResponse> { co_return pieces_answer(); });
  return r;
}

Task<void> accept_loop(NetEndpoint ep, ServedTable table) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.quic().accept();
    if (!c) co_return;
    asio::co_spawn(ex, net_accept_check(std::move(*c), table), asio::detached);
  }
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

bool goal(bool met, const char* text) {
  std::printf("  goal %-58s %s\n", text, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 2;
  const int small_n = env_int("ROAD_SMALL", 10'000), long_n = env_int("ROAD_LONG", 1'000);
  const int seconds = env_int("ROAD_SECONDS", 60);
  auto rt = std::move(*Runtime::create({4, 4}));
  const SecretKey host_key = random_key(), member_key = random_key();
  auto outcome = rt->block_on([&]() -> Task<Result<int>> {
    auto ex = co_await asio::this_coro::executor;
    http::Server direct(ex, direct_routes());
    auto port = direct.listen_local();
    if (!port) co_return std::unexpected(port.error());

    const std::vector<std::string> host_alpns = {std::string(kHostAlpn)}, no_alpns;
    auto host_bound = co_await net_endpoint_start(host_key, host_alpns, RelayMode::off, false);
    auto member_bound = co_await net_endpoint_start(member_key, no_alpns, RelayMode::off, false);
    if (!host_bound) co_return std::unexpected(host_bound.error());
    if (!member_bound) co_return std::unexpected(member_bound.error());
    NetEndpoint host = *host_bound, member = *member_bound;
    asio::co_spawn(ex, accept_loop(host, served_to(member.node_id())), asio::detached);

    DirectAsker d(ex, *port);
    auto road_asker = make_road(member, host);
    RoadAsker& road = *road_asker;
    // The connection and libcurl's connection are made before anything is timed.
    (void)co_await d.small();
    (void)co_await road.small();

    int missed = 0;
    auto ds = co_await small_in_a_row(d, small_n);
    auto rs = co_await small_in_a_row(road, small_n);
    double d_med = median(ds.ms), r_med = median(rs.ms);
    double r_max = *std::max_element(rs.ms.begin(), rs.ms.end());
    std::printf("%d small requests in a row, one connection\n", small_n);
    std::printf("  direct  median %.3f ms  max %.1f ms  failures %d\n", d_med, *std::max_element(ds.ms.begin(), ds.ms.end()), ds.failures);
    std::printf("  road    median %.3f ms  max %.1f ms  failures %d  (added %.3f ms)\n", r_med, r_max, rs.failures, r_med - d_med);
    missed += !goal(r_max <= 50 && rs.failures == 0, "no request over 50 ms, none failed");
    missed += !goal(r_med - d_med <= 1.0, "median added <= 1 ms");

    auto dl = co_await long_answers(d, long_n);
    auto rl = co_await long_answers(road, long_n);
    const double pieces = double(long_n) * kPieces;
    std::printf("%d answers of %d pieces in a row\n", long_n, kPieces);
    std::printf("  direct  %.4f ms a piece  cpu %.4f ms a piece  cut %d\n", dl.ms / pieces, dl.cpu / pieces, dl.cut);
    std::printf("  road    %.4f ms a piece  cpu %.4f ms a piece  cut %d\n", rl.ms / pieces, rl.cpu / pieces, rl.cut);
    // Everything runs in this one process, so each cpu figure is all of it: the answering
    // server and the asking client on both lines, and on the road's also both ends of
    // the relay (the host's and the member's endpoints, streams and HTTP).
    std::printf("  cpu a piece is this whole process: direct = server + client;\n"
                "  road = server + client + both ends of the relay; the relay's own share %.4f ms\n",
                (rl.cpu - dl.cpu) / pieces);
    // The hosting computer's own CPU a relayed piece, and its goal, are bench_host_road's:
    // there the host is a process of its own and nothing else is counted.
    std::printf("  (the hosting computer's own CPU a relayed piece, with its goal: bench_host_road)\n");
    missed += !goal(rl.cut == 0, "no answer cut");

    auto dc = co_await concurrent(d, 64, std::chrono::seconds(seconds));
    auto rc = co_await concurrent(road, 64, std::chrono::seconds(seconds));
    double d_rate = double(dc.done) / dc.seconds, r_rate = double(rc.done) / rc.seconds;
    std::printf("64 concurrent streams for %d s\n", seconds);
    std::printf("  direct  %.0f requests/s  failures %ld\n", d_rate, dc.failures);
    std::printf("  road    %.0f requests/s  failures %ld  (%.2f of direct)\n", r_rate, rc.failures, r_rate / d_rate);
    missed += !goal(rc.failures == 0, "0 failures");
    missed += !goal(r_rate >= 0.8 * d_rate, ">= 0.8 of the direct rate");

    host.close();
    member.close();
    co_await direct.shutdown();
    co_return missed;
  }());
  rt->shutdown();
  if (!outcome) {
    std::fprintf(stderr, "bench_road: %s\n", outcome.error().text().c_str());
    return 1;
  }
  return *outcome == 0 ? 0 : 1;
}
