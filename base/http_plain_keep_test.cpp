// The loopback path's kept connections: off unless asked, reused only when the
// answer and the request both allow it, and a kept connection the server closed
// given up for a new one without the caller seeing it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/http_client.hpp"
#include "base/http_test_io.hpp"

namespace tovrin::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the server does with one request: answer with `bytes` (nothing when empty),
// then close the connection or wait for the next request on it.
struct KeptTurn {
  std::string bytes;
  bool close_after = false;
};

constexpr std::string_view kKeptOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A server that answers each request as `plan` says, given the connection's number
// (from 0, in the order accepted) and the request's number on that connection.
class TurnServer {
 public:
  using Plan = std::function<KeptTurn(int connection, int request)>;
  explicit TurnServer(Plan plan) : plan_(std::move(plan)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 || ::pipe(stop_) != 0)
      throw std::runtime_error("listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TurnServer() {
    (void)::write(stop_[1], "x", 1);
    acceptor_.join();
    for (auto& t : serving_) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }
  std::uint16_t port() const { return port_; }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Every request as it came, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // How many connections this server has closed.
  int closed_by_server() const {
    std::lock_guard lock(mu_);
    return closed_by_server_;
  }
  // How many connections the client has closed.
  int closed_by_client() const {
    std::lock_guard lock(mu_);
    return closed_by_client_;
  }

 private:
  bool readable(int fd) const { return test::readable_or_stopped(fd, stop_[0]); }

  void accept_loop() {
    while (readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int number;
      {
        std::lock_guard lock(mu_);
        number = connections_++;
      }
      serving_.emplace_back([this, c, number] {
        serve(c, number);
        ::close(c);
        std::lock_guard lock(mu_);
        ++closed_by_server_;
      });
    }
  }

  // One request's bytes (head and Content-Length body); empty at the connection's end.
  std::string read_request(int c, std::string& pending) {
    char b[4096];
    std::size_t need = std::string::npos;
    for (;;) {
      if (const std::size_t end = pending.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        std::string lower = pending.substr(0, end);
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          need += std::stoul(lower.substr(at + 17));
      }
      if (need != std::string::npos && pending.size() >= need) {
        std::string one = pending.substr(0, need);
        pending.erase(0, need);
        return one;
      }
      if (!readable(c)) return {};
      const ssize_t n = ::read(c, b, sizeof b);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        ++closed_by_client_;
        return {};
      }
      pending.append(b, std::size_t(n));
    }
  }

  void serve(int c, int number) {
    std::string pending;
    for (int k = 0;; ++k) {
      std::string request = read_request(c, pending);
      if (request.empty()) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const KeptTurn turn = plan_(number, k);
      if (!turn.bytes.empty()) (void)::send(c, turn.bytes.data(), turn.bytes.size(), MSG_NOSIGNAL);
      if (turn.close_after) return;
    }
  }

  Plan plan_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  int connections_ = 0;
  int closed_by_client_ = 0;
  int closed_by_server_ = 0;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> serving_;
};

// Whether a connection to `port` on this machine has had its end from the
// other side (its local end is in CLOSE_WAIT), as /proc/net/tcp tells.
bool kept_peer_end_arrived(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", unsigned(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(remote_port) && state == "08") return true;
  }
  return false;
}

// Waits (at most ten seconds) until `done` holds, without holding up the
// executor's threads.
asio::awaitable<bool> kept_eventually(const std::function<bool()>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !done(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

Request kept_post(const TurnServer& server, Headers headers = {}) {
  Request r;
  r.method = "POST";
  r.url = server.url();
  r.headers = std::move(headers);
  r.headers.push_back({"content-type", "application/json"});
  r.body = R"({"a":1})";
  return r;
}

// `n` requests one after another, each answer read to its end; the bodies, or the
// error's text for a failed one.
std::vector<std::string> kept_fetch_each(test::IoThreads& io, Client& client, const Request& r, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto answer = io.run(client.fetch(r));
    out.push_back(answer ? answer->body : "error: " + answer.error().text());
  }
  return out;
}

// A stream's whole body, or the error's text.
asio::awaitable<std::string> body_of(BodyStream& stream) {
  std::string all;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) co_return "error: " + piece.error().text();
    if (!*piece) break;
    all += **piece;
  }
  co_return all;
}

// The server's answers while keeping each connection open, unless `close_after`.
TurnServer::Plan kept_always(std::string bytes, bool close_after = false) {
  return [bytes, close_after](int, int) { return KeptTurn{bytes, close_after}; };
}

TEST(PlainKeepAlive, OffUnlessAskedAndTheSameBytesSentEitherWay) {
  TurnServer server(kept_always(std::string(kKeptOk)));
  test::IoThreads io;
  Client plain(io.executor());
  EXPECT_EQ(kept_fetch_each(io, plain, kept_post(server), 3), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(server.connections(), 3) << "without keep-alive every request has a connection of its own";

  Client kept(io.executor());
  kept.set_loopback_keep_alive(true);
  EXPECT_EQ(kept_fetch_each(io, kept, kept_post(server), 3), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(server.connections(), 4) << "with it, the three share one";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) EXPECT_EQ(r, requests.front()) << "no request changes with keep-alive";
  EXPECT_EQ(requests.front().find("onnection"), std::string::npos) << "no Connection header is added";
}

TEST(PlainKeepAlive, AStreamedAnswerReadToItsEndLeavesItsConnectionForAnotherThread) {
  TurnServer server(kept_always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"));
  test::IoThreads io(4);
  Client client(io.executor());
  client.set_loopback_keep_alive(true);
  const Request r = kept_post(server);
  // Each stream read on a thread of its own context: the connection crosses from one to the next.
  for (int i = 0; i < 3; ++i) {
    asio::io_context own;
    auto body = asio::co_spawn(
        own,
        [&]() -> asio::awaitable<std::string> {
          auto stream = co_await client.open(r);
          if (!stream) co_return "error: " + stream.error().text();
          co_return co_await body_of(*stream);
        },
        asio::use_future);
    std::thread runner([&] { own.run(); });
    runner.join();
    EXPECT_EQ(body.get(), "abc");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(PlainKeepAlive, KeptOnlyWhenTheAnswerAndTheRequestAllowIt) {
  struct Case {
    const char* what;
    std::string answer;
    Headers request_headers;
  };
  const Case cases[] = {
      {"the server says it closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", {}},
      {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", {}},
      {"a body that ends with the connection", "HTTP/1.1 200 OK\r\n\r\nok", {}},
      {"bytes past the answer's end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", {}},
      {"the caller asks it closed", std::string(kKeptOk), {{"Connection", "close"}}},
  };
  for (const Case& c : cases) {
    // A body ending with the connection needs the server to close it.
    const bool close_after = c.answer.find("Length") == std::string::npos;
    TurnServer server(kept_always(c.answer, close_after));
    test::IoThreads io;
    Client client(io.executor());
    client.set_loopback_keep_alive(true);
    const auto bodies = kept_fetch_each(io, client, kept_post(server, c.request_headers), 2);
    EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok"})) << c.what;
    EXPECT_EQ(server.connections(), 2) << c.what;
  }
}

TEST(PlainKeepAlive, AStreamDroppedBeforeItsEndClosesItsConnection) {
  TurnServer server(kept_always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"));
  test::IoThreads io;
  Client client(io.executor());
  client.set_loopback_keep_alive(true);
  const Request r = kept_post(server);
  for (int i = 0; i < 2; ++i) {
    auto first = io.run([&]() -> asio::awaitable<std::string> {
      auto stream = co_await client.open(r);
      if (!stream) co_return "error";
      auto piece = co_await stream->next();
      co_return piece && *piece ? **piece : "error";
    }());
    EXPECT_EQ(first, "ab");
  }
  EXPECT_EQ(server.connections(), 2);
  for (int i = 0; i < 100 && server.closed_by_client() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.closed_by_client(), 2);
}

TEST(PlainKeepAlive, AKeptConnectionTheServerClosedIsGivenUpForANewOne) {
  struct Case {
    const char* what;
    TurnServer::Plan plan;
    std::vector<std::string> bodies;
    int connections;
  };
  const Case cases[] = {
      // Closed while idle: found before the request goes.
      {"closed after its answer", kept_always(std::string(kKeptOk), true), {"ok", "ok", "ok"}, 3},
      // Closed as the request came: the request goes once more on a new connection.
      {"closed on the next request without an answer",
       [](int, int request) { return request == 0 ? KeptTurn{std::string(kKeptOk)} : KeptTurn{"", true}; },
       {"ok", "ok", "ok"},
       3},
      // Only once: a new connection that fails too is the caller's failure.
      {"a new connection closed without an answer too",
       [](int connection, int request) {
         return connection == 0 && request == 0 ? KeptTurn{std::string(kKeptOk)} : KeptTurn{"", true};
       },
       {"ok", "error"},
       2},
  };
  for (const Case& c : cases) {
    TurnServer server(c.plan);
    test::IoThreads io;
    Client client(io.executor());
    client.set_loopback_keep_alive(true);
    auto bodies = kept_fetch_each(io, client, kept_post(server), int(c.bodies.size()));
    for (auto& b : bodies)
      if (b.starts_with("error")) b = "error";
    EXPECT_EQ(bodies, c.bodies) << c.what;
    EXPECT_EQ(server.connections(), c.connections) << c.what;
  }
}

// A request made ready before its turn (`Client::prepare`) goes out as an open of
// the same request would, its header set afterwards, its turn (the send and the
// head) done on another thread or not; a kept connection found closed before it was
// made ready, or closed by the server as the request came, is given up for a new one.
TEST(PlainKeepAlive, APreparedRequestGoesAsItsOpenWouldAndMendsAConnectionFoundClosed) {
  struct Case {
    const char* what;
    bool lean;              // the client's own path (else libcurl's)
    bool turn_elsewhere;    // `send_and_read_head` on another thread before `open`
    TurnServer::Plan plan;
    bool closed_before;     // the server closed the kept connection before `prepare`
    int connections;
    bool head_in_turn;      // what the turn on another thread gives
  };
  const auto close_second = [](int, int request) {
    return request == 0 ? KeptTurn{std::string(kKeptOk)} : KeptTurn{"", true};
  };
  const Case cases[] = {
      {"own path", true, false, kept_always(std::string(kKeptOk)), false, 1, false},
      {"own path, its turn on another thread", true, true, kept_always(std::string(kKeptOk)), false, 1, true},
      {"libcurl's path", false, true, kept_always(std::string(kKeptOk)), false, 1, false},
      {"kept connection closed before it was made ready", true, true, kept_always(std::string(kKeptOk), true), true,
       2, true},
      {"kept connection closed as the request came", true, true, close_second, false, 2, false},
      {"the same, sent from its own thread", true, false, close_second, false, 2, false},
  };
  for (const Case& c : cases) {
    TurnServer server(c.plan);
    test::IoThreads io;
    Client client(io.executor());
    client.set_lean_loopback(c.lean);
    client.set_loopback_keep_alive(true);
    Request r = kept_post(server, {{"x-turn", ""}});
    Request direct = r;
    direct.headers.front().value = "7";
    EXPECT_EQ(kept_fetch_each(io, client, direct, 1), std::vector<std::string>{"ok"}) << c.what;
    // The server's end of the kept connection has reached the client's socket
    // (not only left the server) before the request is made ready.
    if (c.closed_before) {
      for (int i = 0; i < 1000 && !kept_peer_end_arrived(server.port()); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(kept_peer_end_arrived(server.port())) << c.what;
    }
    auto body = io.run([&]() -> asio::awaitable<std::string> {
      auto ready = co_await client.prepare(r);
      if (!ready) co_return "error: " + ready.error().text();
      // Made ready on a new connection: the server comes to accept it before
      // anything is sent on it.
      if (c.closed_before) {
        EXPECT_TRUE(co_await kept_eventually([&] { return server.connections() == 2; }))
            << c.what << ": the closed one was seen before the turn";
        EXPECT_TRUE(server.requests().size() == 1) << c.what;
      }
      EXPECT_EQ(ready->sends_from_any_thread(), c.lean) << c.what;
      EXPECT_FALSE(ready->set_header("x-none", "1")) << c.what;
      EXPECT_FALSE(ready->set_header("x-turn", "7\r\nx-more: 1")) << c.what;
      EXPECT_TRUE(ready->set_header("x-turn", "7")) << c.what;
      if (c.turn_elsewhere) {
        bool turned = false;
        std::thread([&] { turned = ready->send_and_read_head(-1); }).join();
        EXPECT_EQ(turned, c.head_in_turn) << c.what;
        EXPECT_EQ(ready->status(), c.head_in_turn ? 200 : 0) << c.what;
        if (c.lean) {
          EXPECT_FALSE(ready->set_header("x-turn", "8")) << c.what << ": it was sent";
        }
      }
      auto stream = co_await ready->open();
      if (!stream) co_return "error: " + stream.error().text();
      co_return co_await body_of(*stream);
    }());
    EXPECT_EQ(body, "ok") << c.what;
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u) << c.what;
    for (const auto& sent : requests) EXPECT_EQ(sent, requests.front()) << c.what << ": sent as the open sent it";
  }
}

// A turn on another thread waiting for a head that doesn't come ends when its stop
// descriptor is readable, or at the request's whole limit; the open then goes on
// from there and tells what became of the request.
TEST(PlainKeepAlive, ATurnOnAnotherThreadEndsAtItsStopAndAtTheWholeLimit) {
  TurnServer server(kept_always(""));  // reads every request and answers none
  test::IoThreads io;
  Client client(io.executor());
  client.set_loopback_keep_alive(true);
  const std::string stopped = io.run([&]() -> asio::awaitable<std::string> {
    auto ready = co_await client.prepare(kept_post(server));
    if (!ready) co_return "error: " + ready.error().text();
    int stop[2];
    if (::pipe(stop) != 0) co_return "error: pipe";
    bool turned = true;
    std::thread turn([&] { turned = ready->send_and_read_head(stop[0]); });
    (void)::write(stop[1], "x", 1);
    turn.join();
    ::close(stop[0]);
    ::close(stop[1]);
    co_return turned ? "turned" : ready->status() == 0 ? "stopped" : "stopped with a head";
  }());
  EXPECT_EQ(stopped, "stopped");
  for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.requests().size(), 1u) << "the request went before the stop was looked at";
  Request limited = kept_post(server);
  limited.total_limit = 300ms;
  auto opened = io.run([&]() -> asio::awaitable<std::string> {
    auto ready = co_await client.prepare(limited);
    if (!ready) co_return "error: " + ready.error().text();
    bool turned = true;
    std::thread([&] { turned = ready->send_and_read_head(-1); }).join();
    EXPECT_FALSE(turned) << "the limit ends the turn";
    auto stream = co_await ready->open();
    co_return stream ? "opened" : "error: " + stream.error().text();
  }());
  EXPECT_NE(opened.find("no whole answer within"), std::string::npos) << opened;
  EXPECT_EQ(server.requests().size(), 2u) << "each request sent once";
}

TEST(PlainKeepAlive, DestroyingTheClientClosesWhatItKept) {
  TurnServer server(kept_always(std::string(kKeptOk)));
  {
    test::IoThreads io;
    Client client(io.executor());
    client.set_loopback_keep_alive(true);
    EXPECT_EQ(kept_fetch_each(io, client, kept_post(server), 1), std::vector<std::string>{"ok"});
    EXPECT_EQ(server.closed_by_client(), 0);
  }
  for (int i = 0; i < 100 && server.closed_by_client() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.closed_by_client(), 1);
}

}  // namespace
}  // namespace tovrin::http
