// The HTTP client against scripted stand-ins on loopback and on Unix-domain sockets:
// answers, redirects, limits, streaming, cancellation and how failures are classified.
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <future>
#include <thread>

#include "base/http_test_io.hpp"
#include "base/runtime.hpp"
#include "base/sse.hpp"
#include "testing/scripted_server.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tovrin::json::Json;
using tovrin::testing::ScriptedServer;
using tovrin::testing::closed_port;
using tovrin::testing::TempDir;

Json one_route(const std::string& path, const Json& answer, const std::string& method = "GET") {
  return Json{{"routes", Json::array({Json{{"method", method}, {"path", path}, {"answers", Json::array({answer})}}})}};
}

class HttpClient : public ::testing::Test {
 protected:
  Result<Response> fetch(Request r) { return io.run(client.fetch(std::move(r))); }
  Request get(const ScriptedServer& s, const std::string& path) {
    Request r;
    r.url = s.base_url() + path;
    return r;
  }

  test::IoThreads io;
  Client client{io.executor()};
};

// A loopback listener whose accept queue is full and never drained: a new connection's
// handshake gets no answer, so connecting hangs until the caller gives up.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 0) != 0) throw std::runtime_error("listen");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("filler connect");
    // For a listening socket the kernel reports its accept queue's length as tcpi_unacked;
    // wait until the filler sits in it (a condition, not a delay).
    for (int i = 0; i < 10000 && queued() < 1; ++i) std::this_thread::yield();
    if (queued() < 1) throw std::runtime_error("the accept queue did not fill");
  }
  ~FullListener() {
    close(filler_);
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  unsigned queued() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_unacked;
  }
  int fd_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
};

const HttpFailure& failure_of(const Result<Response>& r) {
  static const HttpFailure none{NetFailure::Other, "", "(no failure)", false, false};
  if (r || !r.error().http_failure()) return none;
  return *r.error().http_failure();
}

TEST_F(HttpClient, SendsTheRequestAndReadsTheWholeAnswer) {
  ScriptedServer s(one_route("/v1/things", {{"status", 201}, {"headers", {{"X-Kind", "new"}}}, {"body", "made it"}}, "POST"));
  Request r = get(s, "/v1/things?x=1");
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  r.body = "{\"a\":1}";
  auto res = fetch(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made it");
  EXPECT_EQ(find_header(res->headers, "x-kind"), "new");

  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/v1/things?x=1");
  EXPECT_EQ(seen[0]["body"], "{\"a\":1}");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(seen[0]["headers"]["x-empty"], "");
  // Nothing the caller did not ask for: no form type, no user agent, no 100-continue.
  EXPECT_FALSE(seen[0]["headers"].contains("content-type"));
  EXPECT_FALSE(seen[0]["headers"].contains("user-agent"));
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
}

TEST_F(HttpClient, MethodsWithAndWithoutBodies) {
  Json script = {{"routes", Json::array()}};
  for (const char* m : {"GET", "HEAD", "DELETE", "PUT", "PATCH"})
    script["routes"].push_back({{"method", m}, {"path", "/m"}, {"answers", Json::array({{{"status", 200}, {"body", m}}})}});
  ScriptedServer s(script);
  for (std::string m : {"GET", "HEAD", "DELETE", "PUT", "PATCH"}) {
    Request r = get(s, "/m");
    r.method = m;
    if (m == "PUT" || m == "PATCH") r.body = "b";
    auto res = fetch(r);
    ASSERT_TRUE(res) << m << ": " << res.error().text();
    EXPECT_EQ(res->status, 200) << m;
    EXPECT_EQ(res->body, m == "HEAD" ? "" : m) << m;
  }
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3]["method"], "PUT");
  EXPECT_EQ(seen[3]["body"], "b");
}

TEST_F(HttpClient, RedirectsComeBackUnlessFollowingIsAsked) {
  Json script = {{"routes", Json::array({
      {{"path", "/old"}, {"answers", Json::array({{{"status", 302}, {"headers", {{"Location", "/new"}}}, {"body", "moved"}}})}},
      {{"path", "/new"}, {"answers", Json::array({{{"status", 200}, {"body", "here"}}})}},
  })}};
  ScriptedServer s(script);
  auto plain = fetch(get(s, "/old"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(find_header(plain->headers, "location"), "/new");
  EXPECT_EQ(plain->body, "moved");
  EXPECT_EQ(s.requests().size(), 1u);

  Request r = get(s, "/old");
  r.follow_redirects = true;
  auto followed = fetch(r);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_FALSE(find_header(followed->headers, "location"));
  EXPECT_EQ(s.requests().size(), 3u);
}

TEST_F(HttpClient, ConnectLimitEndsAHangingConnect) {
  FullListener listener;
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  r.connect_limit = 200ms;
  auto res = fetch(r);
  ASSERT_FALSE(res);
  const HttpFailure& f = failure_of(res);
  EXPECT_EQ(f.kind, NetFailure::TimedOut) << res.error().text();
  EXPECT_TRUE(f.timed_out);
  EXPECT_TRUE(f.connect_failed);
}

TEST_F(HttpClient, WholeExchangeLimitEndsASilentServer) {
  ScriptedServer s(one_route("/hang", {{"hang", true}}));
  Request r = get(s, "/hang");
  r.url = "http://user:secret@127.0.0.1:" + std::to_string(s.port()) + "/hang?key=also-secret";
  r.total_limit = 200ms;
  auto res = fetch(r);
  ASSERT_FALSE(res);
  const HttpFailure& f = failure_of(res);
  EXPECT_EQ(f.kind, NetFailure::TimedOut) << res.error().text();
  EXPECT_TRUE(f.timed_out);
  EXPECT_FALSE(f.connect_failed);
  EXPECT_EQ(f.url, "http://127.0.0.1:" + std::to_string(s.port()) + "/hang");
  EXPECT_EQ(res.error().text().find("secret"), std::string::npos);
}

TEST_F(HttpClient, WholeExchangeLimitCoversTheBody) {
  Json slow = {{"status", 200}, {"chunks", Json::array({{{"text", "first"}}, {{"text", "never"}, {"delay_ms", 600000}}})}};
  ScriptedServer s(one_route("/slow", slow));
  Request r = get(s, "/slow");
  r.total_limit = 200ms;
  auto streamed = io.run([&]() -> asio::awaitable<std::pair<std::string, Result<std::optional<std::string>>>> {
    auto stream = co_await client.open(r);
    if (!stream) co_return std::pair{std::string("open failed: ") + stream.error().text(), Result<std::optional<std::string>>()};
    std::string got;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) co_return std::pair{got, std::move(chunk)};
      got += **chunk;
    }
  }());
  EXPECT_EQ(streamed.first, "first");
  ASSERT_FALSE(streamed.second);
  ASSERT_TRUE(streamed.second.error().http_failure());
  EXPECT_EQ(streamed.second.error().http_failure()->kind, NetFailure::TimedOut);
  EXPECT_FALSE(streamed.second.error().http_failure()->connect_failed);

  auto whole = fetch(r);
  EXPECT_EQ(failure_of(whole).kind, NetFailure::TimedOut);
}

// The client keeps its timer when libcurl's next deadline is later than the one
// armed: a shorter limit started while a longer one waits must still move it sooner.
TEST_F(HttpClient, AShortLimitStartedBehindALongOneStillEndsOnTime) {
  Json slow = {{"status", 200}, {"chunks", Json::array({{{"text", "first"}}, {{"text", "never"}, {"delay_ms", 600000}}})}};
  Json script = one_route("/slow", slow);
  script["routes"].push_back({{"method", "GET"}, {"path", "/hang"}, {"answers", Json::array({{{"hang", true}}})}});
  ScriptedServer s(script);
  auto [long_first, short_result, waited] =
      io.run([&]() -> asio::awaitable<std::tuple<std::string, Result<Response>, std::chrono::steady_clock::duration>> {
        Request long_one = get(s, "/slow");
        long_one.total_limit = 40s;
        auto stream = co_await client.open(long_one);
        if (!stream) co_return std::tuple{stream.error().text(), Result<Response>(), std::chrono::steady_clock::duration{}};
        auto chunk = co_await stream->next();
        // The first transfer's short deadlines pass; a deadline seconds away stays armed.
        asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
        co_await pause.async_wait(asio::use_awaitable);
        Request short_one = get(s, "/hang");
        short_one.total_limit = 200ms;
        const auto start = std::chrono::steady_clock::now();
        auto answer = co_await client.fetch(short_one);
        co_return std::tuple{chunk && *chunk ? **chunk : std::string(), std::move(answer),
                             std::chrono::steady_clock::now() - start};
      }());
  EXPECT_EQ(long_first, "first");
  EXPECT_EQ(failure_of(short_result).kind, NetFailure::TimedOut);
  EXPECT_LT(waited, 5s);  // the timer armed for the first transfer is ten seconds away or more
}

TEST_F(HttpClient, BodyLimitIsAnErrorNotACut) {
  std::string hundred(100, 'x');
  Json script = {{"routes", Json::array({
      {{"path", "/sized"}, {"answers", Json::array({{{"body", hundred}}})}},
      {{"path", "/chunked"}, {"answers", Json::array({{{"chunks", Json::array({{{"text", hundred.substr(0, 60)}}, {{"text", hundred.substr(60)}}})}}})}},
  })}};
  ScriptedServer s(script);
  struct Case {
    const char* path;
    std::uint64_t limit;
    bool fits;
  };
  for (auto c : {Case{"/sized", 99, false}, Case{"/sized", 100, true}, Case{"/chunked", 99, false},
                 Case{"/chunked", 100, true}, Case{"/chunked", 0, false}}) {
    Request r = get(s, c.path);
    r.body_limit = c.limit;
    auto res = fetch(r);
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    if (c.fits) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, hundred);
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().text().find("the answer's body passed its limit of " + std::to_string(c.limit) + " bytes"),
                std::string::npos)
          << res.error().text();
      EXPECT_FALSE(failure_of(res).connect_failed);
    }
  }
}

TEST_F(HttpClient, SpeaksHttpOverAUnixSocket) {
  TempDir dir;
  auto sock = dir.path() / "engine.sock";
  ScriptedServer s(one_route("/v1/models", {{"body", "{\"data\":[]}"}}), sock);
  Request r;
  r.url = "http://localhost/v1/models";
  r.unix_socket = sock.string();
  auto res = fetch(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "{\"data\":[]}");
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0]["path"], "/v1/models");

  r.unix_socket = (dir.path() / "nobody.sock").string();
  auto missing = fetch(r);
  EXPECT_EQ(failure_of(missing).kind, NetFailure::NothingListening) << (missing ? "" : missing.error().text());
  EXPECT_TRUE(failure_of(missing).connect_failed);
}

TEST_F(HttpClient, RefusedConnectionIsNothingListening) {
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto res = fetch(r);
  const HttpFailure& f = failure_of(res);
  EXPECT_EQ(f.kind, NetFailure::NothingListening) << (res ? "" : res.error().text());
  EXPECT_TRUE(f.connect_failed);
  EXPECT_FALSE(f.timed_out);
}

TEST_F(HttpClient, ConnectionDroppedMidAnswerIsClosed) {
  Json script = {{"routes", Json::array({
      {{"path", "/sized"}, {"answers", Json::array({{{"body", "half"}, {"close_early", true}}})}},
      {{"path", "/reset"}, {"answers", Json::array({{{"body", "half"}, {"close_early", true}, {"reset", true}}})}},
      {{"path", "/chunked"}, {"answers", Json::array({{{"chunks", Json::array({{{"text", "part"}}})}, {"close_early", true}}})}},
  })}};
  ScriptedServer s(script);
  for (const char* path : {"/sized", "/reset", "/chunked"}) {
    auto res = fetch(get(s, path));
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(failure_of(res).kind, NetFailure::Closed) << path << ": " << res.error().text();
    EXPECT_FALSE(failure_of(res).connect_failed) << path;
  }
}

TEST_F(HttpClient, UnresolvableNameIsNameNotFound) {
  // A label longer than 63 characters cannot be put in a DNS query, so the resolver fails
  // before anything is sent (checked with strace: no datagram leaves the process).
  Request r;
  r.url = "http://" + std::string(64, 'a') + ".test/";
  auto res = fetch(r);
  const HttpFailure& f = failure_of(res);
  EXPECT_EQ(f.kind, NetFailure::NameNotFound) << (res ? "" : res.error().text());
  EXPECT_TRUE(f.connect_failed);
}

TEST_F(HttpClient, StreamDeliversChunksBeforeTheEndAndDroppingItCancels) {
  Json slow = {{"status", 200}, {"chunks", Json::array({{{"text", "first"}}, {{"text", "never"}, {"delay_ms", 600000}}})}};
  Json script = one_route("/slow", slow);
  script["routes"].push_back({{"method", "GET"}, {"path", "/after"}, {"answers", Json::array({{{"body", "fine"}}})}});
  ScriptedServer s(script);
  auto [first, in_flight, during] = io.run([&]() -> asio::awaitable<std::tuple<std::string, std::size_t, std::size_t>> {
    std::string got;
    std::size_t during = 0;
    {
      auto stream = co_await client.open(get(s, "/slow"));
      if (!stream) co_return std::tuple{stream.error().text(), 99u, 0u};
      EXPECT_EQ(stream->status(), 200);
      auto chunk = co_await stream->next();
      if (chunk && *chunk) got = **chunk;
      during = co_await client.transfers_in_flight();
    }
    co_return std::tuple{got, co_await client.transfers_in_flight(), during};
  }());
  EXPECT_EQ(first, "first");
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(in_flight, 0u);
  auto after = fetch(get(s, "/after"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClient, ReadsAScriptedEventStreamSplitAnywhere) {
  Json events = Json::array({
      {{"comment", "tovrin-hold 5"}},
      {{"event", "delta"}, {"data", "one"}, {"id", "1"}},
      {{"raw", "data: pa"}},
      {{"raw", "rt\r"}, {"delay_ms", 5}},
      {{"raw", "\n\r\ndata: [DONE]"}},
  });
  ScriptedServer s(one_route("/v1/chat/completions", {{"events", events}}, "POST"));
  Request r = get(s, "/v1/chat/completions");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{}";
  auto items = io.run([&]() -> asio::awaitable<std::vector<sse::Item>> {
    std::vector<sse::Item> items;
    auto stream = co_await client.open(r);
    if (!stream) co_return items;
    EXPECT_EQ(find_header(stream->headers(), "content-type"), "text/event-stream");
    sse::Reader reader;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) break;
      for (auto& item : reader.feed(**chunk)) items.push_back(std::move(item));
    }
    for (auto& item : reader.finish()) items.push_back(std::move(item));
    co_return items;
  }());
  EXPECT_EQ(items, (std::vector<sse::Item>{sse::Comment{"tovrin-hold 5"}, sse::Event{"delta", "one", "1"},
                                           sse::Event{"", "part", {}}, sse::Event{"", "[DONE]", {}}}));
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0]["headers"]["content-type"], "application/json");
}

// A server that answers its one connection's request with `first` in one write,
// then with `rest` once told.
class OneShotServer {
 public:
  OneShotServer(std::string first, std::string rest) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, first = std::move(first), rest = std::move(rest)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char b[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0) break;
        request.append(b, static_cast<std::size_t>(n));
      }
      (void)::send(c, first.data(), first.size(), MSG_NOSIGNAL);
      told_.get_future().wait();
      (void)::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    tell();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void tell() {
    if (!told) told_.set_value(), told = true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<void> told_;
  bool told = false;
  std::thread thread_;
};

TEST_F(HttpClient, ChunksReadTogetherReachTheReaderAsOnePiece) {
  // Three chunks in the write that carries the head: libcurl decodes them one by one
  // within a single read, and the reader gets them as one piece; the end follows later.
  OneShotServer s("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n",
                  "0\r\n\r\n");
  Request r;
  r.url = s.url();
  auto pieces = io.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces;
    auto stream = co_await client.open(r);
    if (!stream) co_return std::vector<std::string>{stream.error().text()};
    auto chunk = co_await stream->next();
    if (!chunk || !*chunk) co_return pieces;
    pieces.push_back(**chunk);
    s.tell();
    for (;;) {
      chunk = co_await stream->next();
      if (!chunk) co_return pieces.push_back("error: " + chunk.error().text()), pieces;
      if (!*chunk) co_return pieces;
      pieces.push_back(**chunk);
    }
  }());
  EXPECT_EQ(pieces, (std::vector<std::string>{"onetwothree"}));
}

TEST_F(HttpClient, CancellingTheCallerRemovesTheTransfer) {
  ScriptedServer s(one_route("/hang", {{"hang", true}}));
  auto [timer_won, in_flight] = io.run([&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
    auto got = co_await with_timeout(client.fetch(get(s, "/hang")), 200ms);
    co_return std::pair{!got && got.error().os_errno() == ETIMEDOUT, co_await client.transfers_in_flight()};
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(in_flight, 0u);
}

TEST_F(HttpClient, LargeBodyThroughAFullChannelArrivesWhole) {
  std::string body;
  for (int i = 0; body.size() < (4u << 20); ++i) body += std::to_string(i) + ",";
  ScriptedServer s(one_route("/big", {{"body", body}}));
  auto got = io.run([&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await client.open(get(s, "/big"));
    if (!stream) co_return std::unexpected(stream.error());
    // Let libcurl fill the channel and pause before reading anything.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    std::string all;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) co_return all;
      all += **chunk;
    }
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), body.size());
  EXPECT_TRUE(*got == body);
}

TEST_F(HttpClient, ConcurrentRequestsFromManyThreads) {
  Json script = {{"routes", Json::array()}};
  for (int i = 0; i < 16; ++i)
    script["routes"].push_back({{"path", "/r" + std::to_string(i)}, {"answers", Json::array({{{"body", "body " + std::to_string(i)}}})}});
  ScriptedServer s(script);
  std::vector<std::future<Result<Response>>> all;
  for (int i = 0; i < 16; ++i)
    all.push_back(asio::co_spawn(io.executor(), client.fetch(get(s, "/r" + std::to_string(i))), asio::use_future));
  for (int i = 0; i < 16; ++i) {
    auto res = all[i].get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "body " + std::to_string(i));
  }
}

TEST_F(HttpClient, BadHeaderFailsBeforeSending) {
  ScriptedServer s(one_route("/", {{"body", "x"}}));
  Request r = get(s, "/");
  r.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  auto res = fetch(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(failure_of(res).kind, NetFailure::Other);
  EXPECT_FALSE(failure_of(res).connect_failed);
  EXPECT_EQ(res.error().text().find("Bearer"), std::string::npos);
  EXPECT_TRUE(s.requests().empty());
}

TEST(HttpClientShutdown, DestroyingTheClientEndsOpenStreams) {
  test::IoThreads io;
  Json slow = {{"status", 200}, {"chunks", Json::array({{{"text", "first"}}, {{"text", "never"}, {"delay_ms", 600000}}})}};
  ScriptedServer s(one_route("/slow", slow));
  auto client = std::make_unique<Client>(io.executor());
  Request r;
  r.url = s.base_url() + "/slow";
  auto stream = io.run(client->open(r));
  ASSERT_TRUE(stream) << stream.error().text();
  client.reset();
  auto rest = io.run([&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) co_return chunk;
    }
  }());
  EXPECT_FALSE(rest);
}

TEST(HttpClientShutdown, AClientMadeOnAStrandGoesWithItsLastWaitingReader) {
  // A task on a strand (as a worker's are) makes the client from its own
  // executor and is its only owner; it waits on a stream when the runtime shuts
  // down. Destroying its frame destroys the client, which must not hand the
  // stream's end to that frame.
  Json slow = {{"status", 200}, {"chunks", Json::array({{{"text", "first"}}, {{"text", "never"}, {"delay_ms", 600000}}})}};
  ScriptedServer s(one_route("/slow", slow));
  auto made = Runtime::create();
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<Runtime> rt = std::move(*made);
  std::promise<std::string> first;
  const Status started = rt->block_on([&]() -> Task<Status> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Parameters, not captures: the frame keeps its own copies.
    auto reader = [](std::promise<std::string>* first, std::string url) -> asio::awaitable<void> {
      auto client = std::make_shared<Client>(co_await asio::this_coro::executor);
      Request r;
      r.url = std::move(url);
      auto stream = co_await client->open(r);
      if (!stream) co_return first->set_value(stream.error().text());
      auto chunk = co_await stream->next();
      first->set_value(chunk && *chunk ? **chunk : "no chunk");
      (void)co_await stream->next();  // waits for what never comes
    };
    asio::co_spawn(strand, reader(&first, s.base_url() + "/slow"), asio::detached);
    co_return Status{};
  }());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(first.get_future().get(), "first");
  rt->shutdown();
}

TEST(HttpClientLanes, RequestsFromAContextWithLanesRunThereAndEndWithIt) {
  // The client's own context is never run: only the lanes can answer.
  asio::io_context idle;
  auto client = std::make_unique<Client>(idle.get_executor());
  auto made = SingleThreadContexts::create(2);
  ASSERT_TRUE(made) << made.error().text();
  auto contexts = std::move(*made);
  for (const auto& ex : contexts->executors()) client_lanes_on(ex);
  Json script = {{"routes", Json::array()}};
  for (int i = 0; i < 8; ++i)
    script["routes"].push_back({{"path", "/r" + std::to_string(i)}, {"answers", Json::array({{{"body", "body " + std::to_string(i)}}})}});
  Json slow = {{"status", 200}, {"chunks", Json::array({{{"text", "first"}}, {{"text", "never"}, {"delay_ms", 600000}}})}};
  script["routes"].push_back({{"method", "GET"}, {"path", "/slow"}, {"answers", Json::array({slow})}});
  ScriptedServer s(script);

  // Eight requests at once, spread over both contexts, each answered in full; the
  // client's own state ran none of them.
  std::vector<std::future<Result<Response>>> all;
  for (int i = 0; i < 8; ++i) {
    Request r;
    r.url = s.base_url() + "/r" + std::to_string(i);
    all.push_back(asio::co_spawn(contexts->executors()[i % 2], client->fetch(r), asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    auto res = all[i].get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "body " + std::to_string(i));
  }
  EXPECT_EQ(idle.poll(), 0u);  // nothing was ever handed to the client's own context

  // A stream left open on a lane ends with its context: the shutdown returns, and
  // the client outlives the contexts and goes without touching them.
  // Parameters, not captures: the frame keeps its own copies.
  std::promise<std::string> first;
  const auto read_slow = [](Client* client, std::promise<std::string>* first,
                            std::string url) -> asio::awaitable<void> {
    Request r;
    r.url = std::move(url);
    auto stream = co_await client->open(r);
    if (!stream) co_return first->set_value(stream.error().text());
    auto chunk = co_await stream->next();
    first->set_value(chunk && *chunk ? **chunk : "no chunk");
    (void)co_await stream->next();  // waits for what never comes
  };
  asio::co_spawn(contexts->executors()[1], read_slow(client.get(), &first, s.base_url() + "/slow"), asio::detached);
  EXPECT_EQ(first.get_future().get(), "first");
  contexts->shutdown();
  client.reset();
}

TEST(HttpFailureMapping, CurlCodesAndSystemErrors) {
  struct Case {
    int code;
    int os_errno;
    NetFailure kind;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, NetFailure::TimedOut},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, NetFailure::NothingListening},
      {CURLE_COULDNT_CONNECT, ENOENT, NetFailure::NothingListening},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, NetFailure::TimedOut},
      {CURLE_COULDNT_CONNECT, ECONNRESET, NetFailure::Closed},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, NetFailure::Other},
      {CURLE_COULDNT_CONNECT, 0, NetFailure::Other},
      {CURLE_COULDNT_RESOLVE_HOST, 0, NetFailure::NameNotFound},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, NetFailure::NameNotFound},
      {CURLE_GOT_NOTHING, 0, NetFailure::Closed},
      {CURLE_PARTIAL_FILE, 0, NetFailure::Closed},
      {CURLE_RECV_ERROR, ECONNRESET, NetFailure::Closed},
      {CURLE_SEND_ERROR, EPIPE, NetFailure::Closed},
      {CURLE_HTTP2_STREAM, 0, NetFailure::Closed},
      {CURLE_SSL_CONNECT_ERROR, 0, NetFailure::Other},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, NetFailure::Other},
      {CURLE_URL_MALFORMAT, 0, NetFailure::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net_failure_for(c.code, c.os_errno), c.kind) << curl_easy_strerror(CURLcode(c.code)) << " errno " << c.os_errno;
}

TEST(HttpFailureMapping, FlagsFollowTheKindAndTheConnection) {
  struct Case {
    int code;
    int os_errno;
    bool connected;
    bool timed_out;
    bool connect_failed;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, false, true, true},
      {CURLE_OPERATION_TIMEDOUT, 0, true, true, false},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false, true},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, false, true},
      {CURLE_PARTIAL_FILE, 0, true, false, false},
      {CURLE_WEIRD_SERVER_REPLY, 0, true, false, false},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, false, true},
      {CURLE_SSL_CONNECT_ERROR, 0, false, false, true},
      {CURLE_RECV_ERROR, ECONNRESET, false, false, true},
      {CURLE_URL_MALFORMAT, 0, false, false, false},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, false, false, false},
  };
  for (const auto& c : cases) {
    HttpFailure f = http_failure_for(c.code, c.os_errno, c.connected, "http://u:p@h:1/x?k=s", "words");
    EXPECT_EQ(f.timed_out, c.timed_out) << c.code;
    EXPECT_EQ(f.connect_failed, c.connect_failed) << c.code;
    EXPECT_EQ(f.url, "http://h:1/x");
    EXPECT_EQ(f.detail, "words");
  }
  EXPECT_EQ(Error::from_http(http_failure_for(CURLE_WEIRD_SERVER_REPLY, 0, true, "http://h/", "odd reply")).text(),
            "odd reply");
}

TEST(HttpFailureMapping, UrlsLoseCredentialsQueriesAndFragments) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"https://user:pass@api.example.com/v1/x", "https://api.example.com/v1/x"},
      {"https://user@host", "https://host"},
      {"https://a:b@c@host:1/p@q", "https://host:1/p@q"},
      {"https://host/p?key=secret#frag", "https://host/p"},
      {"https://host#x@y", "https://host"},
      {"host/path", "host/path"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url_for_errors(in), want) << in;
}

}  // namespace
}  // namespace tovrin::http

namespace tovrin::http {
namespace {

// A pinned request reaches the server only through the address it was given:
// the name is looked up nowhere, and any other address is refused.
TEST_F(HttpClient, APinnedRequestConnectsOnlyToItsAddresses) {
  ScriptedServer s(one_route("/page", {{"body", "here"}}));
  struct Case {
    std::vector<std::string> addresses;
    unsigned connect_port;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1"}, s.port(), true},   // the name, on another port
      {{"127.0.0.2"}, s.port(), false},  // nothing listens there
      {{}, s.port(), false},
  };
  for (const Case& c : cases) {
    Request r;
    r.url = "http://pinned.example.com/page";
    r.connect_limit = std::chrono::seconds(2);
    r.pin = Request::ConnectPin{"pinned.example.com", 80, c.addresses, c.connect_port};
    auto res = fetch(r);
    EXPECT_EQ(res.has_value(), c.reaches) << (res ? res->body : res.error().text());
    if (res) {
      EXPECT_EQ(res->body, "here");
    }
  }
  // On its own port the pin hands libcurl the address; the name resolves nowhere else.
  Request same;
  same.url = "http://pinned.example.com:" + std::to_string(s.port()) + "/page";
  same.pin = Request::ConnectPin{"pinned.example.com", s.port(), {"127.0.0.1"}, 0};
  auto res = fetch(same);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "here");
  const auto seen = s.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["headers"].value("host", ""), "pinned.example.com:" + std::to_string(s.port()));
}

}  // namespace
}  // namespace tovrin::http
