// What `tovrin serve` adds to a streamed Chat Completions answer, measured from
// outside against a C++ stand-in of the streamed chat route (bench/chat_upstream.hpp)
// in front of the central server's stand-in (testing/central_stand_in.py), which
// answers everything else:
// - one stream at a time: a 10-word answer, the medians of the time to the first
//   byte and to the whole answer, through serve and straight to the stand-in (it
//   answers a request without a hold as one with), taken in turns;
// - 64 streams at once: the same, each of 64 threads asking in turn, the median
//   and p99 of the whole answer and the answers a second, both ways;
// - serve's CPU (user and system) per relayed piece: 1000-piece answers less
//   10-piece ones, over the extra pieces; once with short chunks sent as fast as
//   the socket takes them, once with engine-shaped chunks 0.1 ms apart;
// - the proxy alone at 64 streams, the road without a hold: serve's own serving
//   (`serve_proxy_task`: its server, router, relay, contexts and HTTP client) runs
//   in this process with a place that sends the scrubbed request straight to the
//   upstream (no hold, no nonce), as a road to a plain OpenAI-compatible server
//   would; `tovrin serve` itself reaches only the public network (held, under the
//   nonce) and private groups (over the peer-to-peer link), so this is the only
//   way to see the relay without either. All on one I/O thread, then with the
//   connections spread over single-threaded contexts as serve spreads them, and
//   spread again with opens taken one at a time until the answer's head as the
//   public road's nonce lock takes them: what the lock costs on its own.
// Each client keeps its connection open from request to request.
//
// Exits 1 when serve at 64 streams answers less than 90% of the floor under the
// nonce's order (the same 64 threads straight to the stand-in, each request's send
// to its head taken one at a time), or when an answer through it failed.
//
// bench_proxy_latency [TOVRIN_BINARY [ROUNDS [alone|pieces]]]: another build's program may be
// measured; "alone" runs only the direct floor and the spread proxy without the
// nonce at 64 streams (for a profile of the proxy's own threads); "pieces" runs only
// serve's CPU per relayed piece, over ROUNDS answers of each size (serve's process
// id on standard error, for a profile of serve itself).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "bench/chat_upstream.hpp"
#include "cli/app/client/step.hpp"
#include "cli/app/proxy/server.hpp"
#include "cli/app/proxy/state.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"

namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;
using namespace tovrin::testing;

struct Timing {
  double first_ms = 0;
  double whole_ms = 0;
  bool ok = false;
};

// A loopback connection kept open from request to request, as an agent's client keeps it.
class ProxyBenchConnection {
 public:
  explicit ProxyBenchConnection(std::uint16_t port) : port_(port) {}
  ~ProxyBenchConnection() { drop(); }

  // One request, its answer read to the end of its body. With `turn`, it is held
  // from before the request is sent until the answer's head has come.
  Timing exchange(const std::string& request, std::mutex* turn = nullptr) {
    Timing t;
    const auto start = Clock::now();
    if (fd_ < 0 && !open()) return t;
    std::unique_lock<std::mutex> held;
    if (turn) held = std::unique_lock<std::mutex>(*turn);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return drop(), t;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[16384];
    while (!complete(answer)) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return drop(), t;
      if (answer.empty()) t.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      answer.append(buffer, static_cast<std::size_t>(n));
      if (held && answer.find("\r\n\r\n") != std::string::npos) held.unlock();
    }
    t.whole_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    t.ok = answer.starts_with("HTTP/1.1 200") && answer.find("[DONE]") != std::string::npos;
    if (!t.ok) drop();
    return t;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    drop();
    return false;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A chunked body ends with its last chunk; any other body with its Content-Length.
  static bool complete(const std::string& answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = answer.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head.find("transfer-encoding: chunked") != std::string::npos) return answer.ends_with("\r\n0\r\n\r\n");
    const std::size_t length_at = head.find("content-length:");
    if (length_at == std::string::npos) return false;
    return answer.size() >= head_end + 4 + std::stoul(head.substr(length_at + 15));
  }

  std::uint16_t port_;
  int fd_ = -1;
};

std::string chat_request(std::uint16_t port, const std::string& key) {
  const std::string body =
      Json{{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump();
  std::string r = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  if (!key.empty()) r += "Authorization: Bearer " + key + "\r\n";
  return r + "\r\n" + body;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// `tovrin serve` in the background, on a port of its own.
class ServeProcess {
 public:
  ServeProcess(const std::string& tovrin, const std::map<std::string, std::string>& env, const fs::path& err) {
    port_ = closed_port();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildWords argv = child_argv(tovrin, {"serve", "--port", std::to_string(port_)});
    ChildWords envp = child_envp(env);
    if (posix_spawn(&pid_, tovrin.c_str(), &fa, nullptr, argv.get(), envp.get()) != 0)
      std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Ready once its five start lines are out.
    std::string out;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (std::count(out.begin(), out.end(), '\n') < 5 && Clock::now() < give_up) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(fds[0], b, sizeof b);
      if (n <= 0) break;
      out.append(b, static_cast<std::size_t>(n));
    }
    out_fd_ = fds[0];
    if (std::count(out.begin(), out.end(), '\n') < 5) {
      std::fprintf(stderr, "bench_proxy_latency: serve did not start; see %s\n", err.c_str());
      std::exit(1);
    }
  }
  ~ServeProcess() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_fd_);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Its CPU so far, user and system, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stod(f);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Side {
  std::vector<double> first, whole;
  double seconds = 0;
  int failed = 0;
};

// `threads` threads, each making `each` requests one after another; with `turn`,
// each request's send to its head taken one at a time.
Side load(std::uint16_t port, const std::string& request, int threads, int each, std::mutex* turn = nullptr) {
  Side side;
  std::vector<Side> per(static_cast<std::size_t>(threads));
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&, i] {
      ProxyBenchConnection connection(port);
      for (int k = 0; k < each; ++k) {
        const Timing t = connection.exchange(request, turn);
        if (!t.ok) ++per[static_cast<std::size_t>(i)].failed;
        per[static_cast<std::size_t>(i)].first.push_back(t.first_ms);
        per[static_cast<std::size_t>(i)].whole.push_back(t.whole_ms);
      }
    });
  for (auto& t : running) t.join();
  side.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Side& s : per) {
    side.first.insert(side.first.end(), s.first.begin(), s.first.end());
    side.whole.insert(side.whole.end(), s.whole.begin(), s.whole.end());
    side.failed += s.failed;
  }
  return side;
}

// A place that sends the chat request to the upstream with the proxy's HTTP
// client and hands its body to the relay, as the public road does without the
// hold and its nonce. With `one_at_a_time`, each open waits for the one before
// it to have its head, as the nonce lock makes them wait.
class DirectBenchPlace final : public tovrin::app::proxy::ProxyPlace {
 public:
  DirectBenchPlace(tovrin::Executor ex, std::string url, bool one_at_a_time)
      : client_(ex), url_(std::move(url)), one_at_a_time_(one_at_a_time), turn_(ex, 1) {
    // As serve's own client of the answering side keeps its connections.
    client_.set_loopback_keep_alive(true);
  }

  tovrin::Task<tovrin::app::proxy::ForwardedAnswer> forward(const tovrin::app::proxy::ProxyState& state,
                                                            nlohmann::json request, std::string,
                                                            std::optional<std::string>) override {
    using namespace tovrin::app;
    Scrubber scrubber = scrubber_new(state.home, state.git_name);
    if (state.scrub) scrub_chat_messages(scrubber, request);
    tovrin::http::Request r;
    r.method = "POST";
    r.url = url_ + "/v1/chat/completions";
    r.headers.push_back({"content-type", "application/json"});
    r.body = tovrin::json::dump_compact(request);
    if (one_at_a_time_) co_await turn_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    auto opened = co_await client_.open(std::move(r));
    if (one_at_a_time_) turn_.try_receive([](boost::system::error_code) {});
    if (!opened) co_return proxy::ForwardError{502, opened.error().text(), std::nullopt};
    co_return proxy::ForwardStreamed{std::make_unique<Body>(std::move(*opened)), std::move(scrubber.restore)};
  }
  tovrin::Task<std::vector<std::string>> group_models() override { co_return std::vector<std::string>{}; }
  std::string server_address() const override { return url_; }
  tovrin::Task<void> keep_receipt(nlohmann::json, std::uint64_t) override { co_return; }

 private:
  struct Body final : tovrin::app::proxy::AnswerBody {
    explicit Body(tovrin::http::BodyStream s) : stream(std::move(s)) {}
    tovrin::Task<tovrin::Result<std::optional<std::string>>> next() override { return stream.next(); }
    tovrin::http::BodyStream stream;
  };
  tovrin::http::Client client_;
  std::string url_;
  bool one_at_a_time_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> turn_;
};

// The proxy as `tovrin serve` runs it (`serve_proxy_task`: its server options, its
// contexts and their lanes of the HTTP client), in this process on a runtime of one
// I/O thread as serve's, with the bench's place instead of the public network's.
class InProcessProxy {
 public:
  // `contexts` above zero spreads the connections over that many single-threaded
  // contexts, as serve does; zero keeps everything on the one I/O thread.
  InProcessProxy(const std::string& upstream_url, bool one_at_a_time, unsigned contexts) {
    runtime_ = std::move(*tovrin::Runtime::create(tovrin::RuntimeOptions{.io_threads = 1, .blocking_threads = 2}));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 512) != 0) std::exit(1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    auto state = std::make_shared<tovrin::app::proxy::ProxyState>();
    state->session_key = tovrin::app::proxy::session_key_new();
    state->place = std::make_shared<DirectBenchPlace>(runtime_->executor(), upstream_url, one_at_a_time);
    state->budget_micro = 1'000'000'000;
    state->daily_cap_micro = 1'000'000'000'000;
    state->port = port_;  // before any request: the gate compares the Host header with it
    key_ = state->session_key;
    serving_ = std::thread([this, listener, state, contexts] {
      (void)runtime_->block_on(tovrin::app::proxy::serve_proxy_task(listener, state, stop_, contexts));
    });
  }
  ~InProcessProxy() {
    stop_.request();
    serving_.join();
    runtime_->shutdown();
  }
  std::uint16_t port() const { return port_; }
  const std::string& key() const { return key_; }

 private:
  std::unique_ptr<tovrin::Runtime> runtime_;
  tovrin::StopSignal stop_;
  std::thread serving_;
  std::uint16_t port_ = 0;
  std::string key_;
};

Json words_answer(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return {{"answer", text}, {"charged", 1}, {"open", true}};
}

}  // namespace

// The gap between an engine-shaped answer's pieces: faster than engines write, slow
// enough that each piece reaches serve in a read of its own, as an engine's do.
constexpr int kEnginePaceUs = 100;

// Serve's CPU per relayed piece: `answers` answers of 1000 pieces less as many of 10.
// Sent as fast as the socket takes them, a slower relay finds more pieces waiting in
// each read and pays fewer reads and writes a piece; paced, every piece pays its own.
void relayed_piece_cpu(const ServeProcess& serve, tovrin::bench::ChatUpstream& upstream, ProxyBenchConnection& to_serve,
                       const std::string& through, int answers, int gap_us = 0) {
  upstream.set_engine_pace(gap_us);
  const auto cpu_of = [&](int words) {
    upstream.set_words(words);
    const double before = serve.cpu_seconds();
    for (int i = 0; i < answers; ++i)
      if (!to_serve.exchange(through).ok) std::fprintf(stderr, "bench_proxy_latency: an answer failed\n");
    return serve.cpu_seconds() - before;
  };
  const double small = cpu_of(10);
  const double big = cpu_of(1000);
  upstream.set_engine_pace(0);
  if (gap_us > 0)
    std::printf("  serve's CPU per relayed piece, engine-shaped chunks %d us apart (each read alone): %.4f ms (%d "
                "answers of 1000 pieces %.3f s, of 10 %.3f s)\n",
                gap_us, (big - small) * 1e3 / (answers * 990.0), answers, big, small);
  else
    std::printf("  serve's CPU per relayed Chat Completions piece: %.4f ms (%d answers of 1000 pieces %.3f s, of 10 "
                "%.3f s)\n",
                (big - small) * 1e3 / (answers * 990.0), answers, big, small);
}

int main(int argc, char** argv) {
  const std::string tovrin = argc > 1 ? argv[1] : TOVRIN_BINARY;
  const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
  // "alone": only the direct floor and the proxy alone spread without the nonce, for a profile.
  const std::string only = argc > 3 ? argv[3] : "";
  CentralStandIn central;
  tovrin::bench::ChatUpstream upstream(central.port());
  TempDir dir;
  auto env = hermetic_env(dir.path());
  central.script({{"models", {"m"}}, {"chat", words_answer(10)}, {"promo", 1'000'000'000'000}});
  RunOptions init;
  init.args = {"init", "--country", "de", "--adult", "--gateway", upstream.base_url()};
  init.env = env;
  init.cwd = dir.path();
  if (RunResult r = run(tovrin, init); r.status != 0) {
    std::fprintf(stderr, "bench_proxy_latency: init failed: %s\n", r.err.c_str());
    return 1;
  }
  if (only == "alone") {
    const std::string direct = chat_request(upstream.port(), "");
    const int each = std::max(2, rounds / 15);
    const Side many_direct = load(upstream.port(), direct, 64, each);
    InProcessProxy proxy(upstream.base_url(), false, tovrin::app::proxy::proxy_serve_contexts());
    const std::string request = chat_request(proxy.port(), proxy.key());
    (void)load(proxy.port(), request, 4, 2);
    const Side side = load(proxy.port(), request, 64, each);
    std::printf("64 streams, %d each: direct median %.2f ms (p99 %.2f), %.0f answers/s; the proxy alone spread, no "
                "nonce: median %.2f ms (p99 %.2f), %.0f answers/s; added %+.2f ms (p99 %+.2f); %.0f%% of direct%s\n",
                each, percentile(many_direct.whole, 0.5), percentile(many_direct.whole, 0.99),
                64.0 * each / many_direct.seconds, percentile(side.whole, 0.5), percentile(side.whole, 0.99),
                64.0 * each / side.seconds, percentile(side.whole, 0.5) - percentile(many_direct.whole, 0.5),
                percentile(side.whole, 0.99) - percentile(many_direct.whole, 0.99),
                100.0 * many_direct.seconds / side.seconds, side.failed ? " (some failed)" : "");
    return 0;
  }
  ServeProcess serve(tovrin, env, dir.path() / "serve.err");
  const std::string key = read_file(dir.path() / "home" / ".tovrin" / "session-token");
  const std::string through = chat_request(serve.port(), key);
  const std::string direct = chat_request(upstream.port(), "");

  // One stream: in turns, after a few to warm up.
  ProxyBenchConnection to_serve(serve.port()), to_central(upstream.port());
  for (int i = 0; i < 10; ++i) (void)to_serve.exchange(through), (void)to_central.exchange(direct);
  if (only == "pieces") {
    std::fprintf(stderr, "bench_proxy_latency: serve is process %d\n", static_cast<int>(serve.pid()));
    relayed_piece_cpu(serve, upstream, to_serve, through, rounds);
    relayed_piece_cpu(serve, upstream, to_serve, through, std::max(10, rounds / 10), kEnginePaceUs);
    return 0;
  }
  Side one_direct, one_serve;
  for (int i = 0; i < rounds; ++i) {
    for (auto [side, connection, request] : {std::tuple{&one_direct, &to_central, &direct},
                                             std::tuple{&one_serve, &to_serve, &through}}) {
      const Timing t = connection->exchange(*request);
      if (!t.ok) ++side->failed;
      side->first.push_back(t.first_ms);
      side->whole.push_back(t.whole_ms);
    }
  }
  const double added_first = percentile(one_serve.first, 0.5) - percentile(one_direct.first, 0.5);
  const double added_whole = percentile(one_serve.whole, 0.5) - percentile(one_direct.whole, 0.5);
  std::printf("bench_proxy_latency: one 10-word stream, medians of %d: direct %.3f ms first byte, %.3f ms whole; "
              "through serve %.3f / %.3f ms; added %+.3f ms first byte, %+.3f ms whole%s\n",
              rounds, percentile(one_direct.first, 0.5), percentile(one_direct.whole, 0.5),
              percentile(one_serve.first, 0.5), percentile(one_serve.whole, 0.5), added_first, added_whole,
              one_serve.failed + one_direct.failed ? " (some failed)" : "");

  // 64 streams at once.
  const int each = std::max(2, rounds / 15);
  const Side many_direct = load(upstream.port(), direct, 64, each);
  const Side many_serve = load(serve.port(), through, 64, each);
  const double n = 64.0 * each;
  const double many_added = percentile(many_serve.whole, 0.5) - percentile(many_direct.whole, 0.5);
  const double many_share = many_direct.seconds / many_serve.seconds;
  std::printf("  64 streams, %d each: direct median %.2f ms (p99 %.2f), %.0f answers/s; through serve median %.2f ms "
              "(p99 %.2f), %.0f answers/s; added %+.2f ms (p99 %+.2f); %.0f%% of direct throughput%s\n",
              each, percentile(many_direct.whole, 0.5), percentile(many_direct.whole, 0.99), n / many_direct.seconds,
              percentile(many_serve.whole, 0.5), percentile(many_serve.whole, 0.99), n / many_serve.seconds,
              percentile(many_serve.whole, 0.5) - percentile(many_direct.whole, 0.5),
              percentile(many_serve.whole, 0.99) - percentile(many_direct.whole, 0.99),
              100.0 * many_direct.seconds / many_serve.seconds,
              many_serve.failed + many_direct.failed ? " (some failed)" : "");
  // What a client of many threads gives while it keeps the hold's nonce in order by
  // opening one request at a time up to its head: the same 64 streams straight to the
  // stand-in, each request's send to its head taken one at a time, nothing in between.
  double floor_seconds = 0;
  {
    std::mutex turn;
    const Side ordered = load(upstream.port(), direct, 64, each, &turn);
    floor_seconds = ordered.seconds;
    std::printf("  64 streams straight to the stand-in, each send to its head one at a time (the floor under the "
                "nonce's order): median %.2f ms, %.0f answers/s; %.0f%% of direct throughput%s\n",
                percentile(ordered.whole, 0.5), n / ordered.seconds, 100.0 * many_direct.seconds / ordered.seconds,
                ordered.failed ? " (some failed)" : "");
  }

  // The proxy alone: on one I/O thread (as serve ran before it spread its
  // connections), spread as serve spreads them, and spread with opens one at a time.
  struct InProcessCase {
    unsigned contexts;
    bool one_at_a_time;
    const char* what;
  };
  const unsigned spread = tovrin::app::proxy::proxy_serve_contexts();
  for (const auto& c : {InProcessCase{0, false, "one I/O thread, no nonce"},
                        InProcessCase{spread, false, "spread over serve's contexts, no nonce"},
                        InProcessCase{spread, true, "spread, opens one at a time to the head (the nonce lock)"}}) {
    InProcessProxy proxy(upstream.base_url(), c.one_at_a_time, c.contexts);
    const std::string request = chat_request(proxy.port(), proxy.key());
    (void)load(proxy.port(), request, 4, 2);
    const Side side = load(proxy.port(), request, 64, each);
    std::printf("  the proxy alone (serve's serving in this process), 64 streams, %s: median %.2f ms (p99 %.2f), %.0f "
                "answers/s; added %+.2f ms (p99 %+.2f); %.0f%% of direct throughput%s\n",
                c.what, percentile(side.whole, 0.5), percentile(side.whole, 0.99), n / side.seconds,
                percentile(side.whole, 0.5) - percentile(many_direct.whole, 0.5),
                percentile(side.whole, 0.99) - percentile(many_direct.whole, 0.99),
                100.0 * many_direct.seconds / side.seconds, side.failed ? " (some failed)" : "");
  }

  relayed_piece_cpu(serve, upstream, to_serve, through, 20);
  relayed_piece_cpu(serve, upstream, to_serve, through, 10, kEnginePaceUs);
  // The goal at 64 streams through serve: the public road keeps the hold's nonce in
  // order, so it is measured against the floor under that order (the same 64
  // clients straight to the stand-in, each send to its head one at a time): at
  // least 90% of the floor's answers a second.
  const double floor_share = floor_seconds / many_serve.seconds;
  const bool floor_met = floor_share >= 0.9 && many_serve.failed == 0;
  std::printf("  goal at 64 streams through serve: %.0f answers/s against the floor's %.0f, %.0f%% of it (>= 90%%: "
              "%s); added %+.2f ms, %.0f%% of direct throughput\n",
              n / many_serve.seconds, n / floor_seconds, 100.0 * floor_share, floor_met ? "met" : "MISSED",
              many_added, 100.0 * many_share);
  return floor_met ? 0 : 1;
}
