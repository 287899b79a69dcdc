// The HTTP server: routing, request details, streamed events, keep-alive, Unix-domain
// sockets and the graceful stop, exercised through the client and through raw sockets.
#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "base/http_client.hpp"
#include "base/http_test_io.hpp"
#include "base/runtime.hpp"
#include "base/sse.hpp"
#include "testing/run.hpp"

namespace tovrin::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using Gate = asio::experimental::concurrent_channel<void(error_code)>;

Handler answer_with(int status, std::string body) {
  return [status, body](ServerRequest) -> asio::awaitable<ServerResponse> { co_return text_response(status, body); };
}

// A raw loopback connection for what the client does not show (pipelining, connection reuse).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  // One read of what has arrived (waiting for the first byte).
  std::string read_once() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return {};
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  // The server's end of this connection in this process, found by its peer
  // address, with TCP_NODELAY read from it; nothing when no such socket is open.
  std::optional<bool> server_side_no_delay() const {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return std::nullopt;
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (fd == fd_ || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
      if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) continue;
      int value = 0;
      socklen_t vlen = sizeof value;
      if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &vlen) != 0) return std::nullopt;
      return value != 0;
    }
    return std::nullopt;
  }
  void send(std::string_view text) { (void)!write(fd_, text.data(), text.size()); }
  // Reads until `done` says the text so far is complete or the peer closes.
  template <class Done>
  std::string read_until(Done done) {
    std::string got;
    char buf[4096];
    while (!done(got)) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;  // a safety net, not a timing check
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpServer : public ::testing::Test {
 protected:
  Result<Response> fetch(Request r) { return io.run(client.fetch(std::move(r))); }
  Request get(std::uint16_t port, const std::string& path) {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    return r;
  }

  test::IoThreads io;
  Client client{io.executor()};
};

TEST(HttpRouter, ExactPrefixMethodAndMissing) {
  Router r;
  r.add("GET", "/v1/models", answer_with(200, "models"));
  r.add("POST", "/v1/chat", answer_with(200, "chat"));
  r.add_prefix("GET", "/files/", answer_with(200, "files"));
  r.add_prefix("GET", "/files/deep/", answer_with(200, "deep"));
  r.add_prefix("*", "/any/", answer_with(200, "any"));
  r.add_prefix("GET", "/v1/", answer_with(200, "v1"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const Handler* handler_of;  // which route's handler, or none
  };
  auto m = [&](const char* method, const char* path) { return r.find(method, path); };
  // Handlers are compared by identity through a lookup of a known unique path.
  const Handler* models = m("GET", "/v1/models").handler;
  const Handler* files = m("GET", "/files/a").handler;
  const Handler* deep = m("GET", "/files/deep/x").handler;
  const Handler* v1 = m("GET", "/v1/other").handler;
  ASSERT_TRUE(models && files && deep && v1);
  EXPECT_NE(files, deep);
  EXPECT_NE(models, v1);
  const Case cases[] = {
      {"GET", "/v1/models", 200, models},       // exact beats the /v1/ prefix
      {"GET", "/v1/models/x", 200, v1},         // exact does not match longer paths
      {"GET", "/files/deep/a/b", 200, deep},    // the longest prefix wins
      {"GET", "/files/", 200, files},
      {"DELETE", "/any/x", 200, m("GET", "/any/y").handler},
      {"GET", "/v1/chat", 200, v1},             // another method's exact path; a prefix for GET serves
      {"POST", "/v1/models", 405, nullptr},     // known path, wrong method
      {"GET", "/nothing", 404, nullptr},
      {"GET", "/files", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto got = r.find(c.method, c.path);
    EXPECT_EQ(got.handler, c.handler_of) << c.method << " " << c.path;
    if (!c.handler_of) {
      EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    }
  }
}

TEST_F(HttpServer, HandlersSeeTheRequestAndAnswer) {
  Router router;
  router.add("POST", "/echo", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
    std::string text = req.method + "|" + req.target + "|" + std::string(req.path()) + "|" +
                       std::string(req.query()) + "|" + std::string(req.header("x-a").value_or("-")) + "|" + req.body;
    ServerResponse res = text_response(201, text);
    res.headers.push_back({"X-Reply", "yes"});
    co_return res;
  });
  router.add("GET", "/throws", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    throw std::runtime_error("handler failed");
    co_return ServerResponse{};
  });
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();

  Request r = get(*port, "/echo?q=1&b=2");
  r.method = "POST";
  r.headers = {{"X-A", "header value"}};
  r.body = "the body";
  auto res = fetch(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "POST|/echo?q=1&b=2|/echo|q=1&b=2|header value|the body");
  EXPECT_EQ(find_header(res->headers, "x-reply"), "yes");
  EXPECT_EQ(find_header(res->headers, "content-type"), "text/plain; charset=utf-8");

  EXPECT_EQ(fetch(get(*port, "/echo"))->status, 405);
  EXPECT_EQ(fetch(get(*port, "/missing"))->status, 404);
  EXPECT_EQ(fetch(get(*port, "/throws"))->status, 500);
  io.run(server.shutdown());
}

TEST_F(HttpServer, AnAnswerOfSharedSlicesSendsThemInOrderWithTheirLength) {
  auto kept = std::make_shared<const std::string>("<head>the page</head>");
  auto added = std::make_shared<const std::string>("<script></script>");
  Router router;
  router.add("GET", "/kept", [kept, added](ServerRequest) -> asio::awaitable<ServerResponse> {
    ServerResponse res;
    res.headers.push_back({"Content-Type", "text/html"});
    res.body = "never sent";
    // The page cut after its head tag with the script between; a slice past
    // the end is cut there, one that starts past it and one without a text are nothing.
    res.pieces = {{kept, 0, 6}, {added, 0, added->size()}, {kept, 6, 1000}, {kept, 500, 3}, {nullptr, 0, 4}};
    co_return res;
  });
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();
  for (int i = 0; i < 2; ++i) {  // the same texts serve every request
    auto res = fetch(get(*port, "/kept"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<head><script></script>the page</head>");
    EXPECT_EQ(find_header(res->headers, "content-length"), "38");
    EXPECT_EQ(find_header(res->headers, "content-type"), "text/html");
  }
  EXPECT_EQ(*kept, "<head>the page</head>");
  io.run(server.shutdown());
}

TEST_F(HttpServer, StreamsEventsAsTheyAreWritten) {
  Gate gate(io.executor(), 1);
  Router router;
  router.add("GET", "/events", [&gate](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto body = [&gate](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.comment("tovrin-hold 5");
      co_await w.event("delta", "one");
      // The second event waits until the client has read the first.
      co_await gate.async_receive(asio::use_awaitable);
      co_await w.data("two\nlines");
    };
    co_return sse_response(std::move(body));
  });
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();

  auto items = io.run([&]() -> asio::awaitable<std::vector<sse::Item>> {
    std::vector<sse::Item> items;
    auto stream = co_await client.open(get(*port, "/events"));
    if (!stream) co_return items;
    EXPECT_EQ(find_header(stream->headers(), "content-type"), "text/event-stream");
    sse::Reader reader;
    bool released = false;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) break;
      for (auto& item : reader.feed(**chunk)) items.push_back(std::move(item));
      if (!released && items.size() == 2) {
        released = true;
        gate.try_send(error_code{});
      }
    }
    for (auto& item : reader.finish()) items.push_back(std::move(item));
    co_return items;
  }());
  EXPECT_EQ(items, (std::vector<sse::Item>{sse::Comment{"tovrin-hold 5"}, sse::Event{"delta", "one", {}},
                                           sse::Event{"", "two\nlines", {}}}));
  io.run(server.shutdown());
}

TEST_F(HttpServer, AcceptedConnectionsSendSmallWritesAtOnce) {
  Router router;
  router.add("GET", "/1", answer_with(200, "first answer"));
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read_until([](const std::string& t) { return t.find("first answer") != std::string::npos; });
    ASSERT_NE(got.find("first answer"), std::string::npos) << got;
    EXPECT_EQ(c.server_side_no_delay(), std::optional<bool>(true));
  }
  io.run(server.shutdown());
}

// How a streamed answer reaches the wire: the head goes with the first chunk when
// the body writes before it waits, alone (and at once) when the body waits first,
// and with the last chunk when the body writes nothing; each chunk is whole.
TEST_F(HttpServer, StreamedHeadGoesWithTheFirstChunkOrAloneWhenTheBodyWaits) {
  Gate gate(io.executor(), 1);
  Router router;
  router.add("GET", "/writes-first", [&gate](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return sse_response([&gate](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.data("one");
      co_await gate.async_receive(asio::use_awaitable);
      co_await w.data("two");
    });
  });
  router.add("GET", "/waits-first", [&gate](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return sse_response([&gate](StreamWriter& w) -> asio::awaitable<void> {
      co_await gate.async_receive(asio::use_awaitable);
      co_await w.data("late");
    });
  });
  router.add("GET", "/writes-nothing", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return sse_response([](StreamWriter&) -> asio::awaitable<void> { co_return; });
  });
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();
  const auto ends_answer = [](const std::string& t) { return t.ends_with("0\r\n\r\n"); };
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /writes-first HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = c.read_once();  // the body is held at the gate: nothing more can come
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\nb\r\ndata: one\n\n\r\n")) << first;
    gate.try_send(error_code{});
    std::string rest = c.read_until(ends_answer);
    EXPECT_EQ(rest, "b\r\ndata: two\n\n\r\n0\r\n\r\n");
  }
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /waits-first HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c.read_until([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // the head alone, while the body waits
    gate.try_send(error_code{});
    EXPECT_EQ(c.read_until(ends_answer), "c\r\ndata: late\n\n\r\n0\r\n\r\n");
  }
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /writes-nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = c.read_until(ends_answer);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\n0\r\n\r\n")) << all;  // the head, then the last chunk at once
  }
  {
    // HTTP/1.0 has no chunks: the bytes as written, the head in front, then the close.
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /writes-first HTTP/1.0\r\nHost: x\r\n\r\n");
    std::string first = c.read_until([](const std::string& t) { return t.ends_with("data: one\n\n"); });
    EXPECT_TRUE(first.starts_with("HTTP/1.0 200 OK\r\n")) << first;
    EXPECT_EQ(first.find("chunked"), std::string::npos) << first;
    gate.try_send(error_code{});
    EXPECT_EQ(c.read_until([](const std::string&) { return false; }), "data: two\n\n");
  }
  io.run(server.shutdown());
}

// Chunks are written straight to the socket while they fit; once a slow reader
// lets the buffers fill, the rest of a chunk waits for room. Every byte still
// arrives once and in order, odd sizes and a chunk cut mid-way included.
TEST_F(HttpServer, AStreamThatFillsTheSocketArrivesWholeAndInOrder) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) pieces.push_back(std::string(60013 + 13 * i, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n");
  std::promise<void> all_written;
  Router router;
  router.add("GET", "/big", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return sse_response([&](StreamWriter& w) -> asio::awaitable<void> {
      for (const std::string& p : pieces)
        if (!co_await w.write(p)) co_return;
      all_written.set_value();
    });
  });
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();
  std::string expected;
  for (const std::string& p : pieces) expected += p;
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing is read until the server is stuck on a full socket: the body can't end before.
    auto written = all_written.get_future();
    EXPECT_EQ(written.wait_for(300ms), std::future_status::timeout);
    std::string raw = c.read_until([](const std::string& t) { return t.ends_with("\r\n0\r\n\r\n"); });
    const std::size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string body;
    for (std::size_t at = head_end + 4; at < raw.size();) {
      const std::size_t line_end = raw.find("\r\n", at);
      ASSERT_NE(line_end, std::string::npos);
      const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      body += raw.substr(line_end + 2, size);
      ASSERT_EQ(raw.substr(line_end + 2 + size, 2), "\r\n");
      at = line_end + 2 + size + 2;
    }
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    EXPECT_EQ(written.wait_for(20s), std::future_status::ready);
  }
  io.run(server.shutdown());
}

// A caller that hangs up mid-stream: the next writes fail (no signal ends the
// process) and say so to the handler, which can then stop.
TEST_F(HttpServer, WritesAfterTheCallerHungUpFail) {
  Gate gate(io.executor(), 1);
  std::promise<int> writes_until_failure;
  Router router;
  router.add("GET", "/long", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return sse_response([&](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.data("first");
      co_await gate.async_receive(asio::use_awaitable);
      const std::string piece(4096, 'x');
      for (int n = 1; n <= 100000; ++n)
        if (!co_await w.write(piece)) {
          writes_until_failure.set_value(n);
          co_return;
        }
      writes_until_failure.set_value(0);
    });
  });
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read_until([](const std::string& t) { return t.find("first") != std::string::npos; }).find("first"),
              std::string::npos);
  }  // hung up
  gate.try_send(error_code{});
  auto failed_at = writes_until_failure.get_future();
  ASSERT_EQ(failed_at.wait_for(20s), std::future_status::ready);
  EXPECT_GT(failed_at.get(), 0);
  io.run(server.shutdown());
}

TEST_F(HttpServer, KeepsConnectionsAliveAcrossRequests) {
  Router router;
  router.add("GET", "/1", answer_with(200, "first answer"));
  router.add("GET", "/2", answer_with(200, "second answer"));
  Server server(io.executor(), std::move(router));
  auto port = server.listen_local();
  ASSERT_TRUE(port) << port.error().text();
  {
    RawConnection c(*port);
    ASSERT_TRUE(c.connected());
    c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read_until([](const std::string& t) { return t.find("second answer") != std::string::npos; });
    EXPECT_EQ(count_of(got, "HTTP/1.1 200 OK\r\n"), 2u) << got;
    EXPECT_LT(got.find("first answer"), got.find("second answer"));
    // A third request on the same connection still gets its answer.
    c.send("GET /1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string last = c.read_until([](const std::string&) { return false; });  // until the server closes
    EXPECT_NE(last.find("first answer"), std::string::npos) << last;
  }
  io.run(server.shutdown());
}

TEST_F(HttpServer, ServesOnAUnixSocketReplacingAStaleOne) {
  testing::TempDir dir;
  auto path = dir.path() / "host.sock";
  {
    // A socket file left behind by a process that is gone.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  Router router;
  router.add("GET", "/v1/models", answer_with(200, "over the socket"));
  Server server(io.executor(), std::move(router));
  auto ok = server.listen_unix(path);
  ASSERT_TRUE(ok) << ok.error().text();
  Request r;
  r.url = "http://localhost/v1/models";
  r.unix_socket = path.string();
  auto res = fetch(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "over the socket");
  // A path longer than a socket's address holds fails in words, never throws.
  const std::string long_path = (dir.path() / std::string(sizeof(sockaddr_un::sun_path), 's')).string();
  auto refused = server.listen_unix(long_path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("listening on " + long_path), std::string::npos) << refused.error().text();
  io.run(server.shutdown());
}

TEST_F(HttpServer, ServesOnAnAdoptedListener) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Router router;
  router.add("GET", "/", answer_with(200, "adopted"));
  Server server(io.executor(), std::move(router));
  ASSERT_TRUE(server.adopt_listener(fd));
  auto res = fetch(get(ntohs(a.sin_port), "/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "adopted");
  io.run(server.shutdown());
}

TEST_F(HttpServer, RefusesBodiesOverTheLimit) {
  Router router;
  router.add("POST", "/", answer_with(200, "taken"));
  ServerOptions options;
  options.body_limit = 10;
  Server server(io.executor(), std::move(router), options);
  auto port = server.listen_local();
  ASSERT_TRUE(port);
  Request r = get(*port, "/");
  r.method = "POST";
  r.body = "0123456789";
  EXPECT_EQ(fetch(r)->status, 200);
  r.body = "0123456789x";
  EXPECT_EQ(fetch(r)->status, 413);
  // A client still sending a body far over the limit reads the refusal rather
  // than a reset connection.
  RawConnection raw(*port);
  ASSERT_TRUE(raw.connected());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n" + std::string(600000, 'a'));
  std::string got = raw.read_until([](const std::string&) { return false; });
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  io.run(server.shutdown());
}

TEST_F(HttpServer, ARouteMayWordItsOwnRefusalOfABodyOverTheLimit) {
  Router router;
  router.add("POST", "/", answer_with(200, "taken"));
  router.add("POST", "/words", answer_with(200, "taken"));
  ServerOptions options;
  options.body_limit = 10;
  options.refusal_headers = {{"X-Refused", "yes"}};
  // The head as the handler would see it: the method, the target and the headers.
  options.too_large = [](const ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.path() != "/words") return std::nullopt;
    return text_response(413, "that long isn't taken: " + head.method + " " + head.target + " " +
                                  std::string(head.header("x-mine").value_or("")));
  };
  Server server(io.executor(), std::move(router), options);
  auto port = server.listen_local();
  ASSERT_TRUE(port);
  Request r = get(*port, "/words?x=1");
  r.method = "POST";
  r.headers.push_back({"x-mine", "here"});
  r.body = "0123456789x";
  auto own = fetch(r);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->status, 413);
  EXPECT_EQ(own->body, "that long isn't taken: POST /words?x=1 here");
  EXPECT_FALSE(find_header(own->headers, "X-Refused"));
  r = get(*port, "/");
  r.method = "POST";
  r.body = "0123456789x";
  auto plain = fetch(r);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->status, 413);
  EXPECT_EQ(plain->body, "too large\n");
  EXPECT_TRUE(find_header(plain->headers, "X-Refused"));
  io.run(server.shutdown());
}

TEST_F(HttpServer, StopLetsARequestInFlightFinish) {
  Gate entered(io.executor(), 1), release(io.executor(), 1);
  Router router;
  router.add("GET", "/slow", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    entered.try_send(error_code{});
    co_await release.async_receive(asio::use_awaitable);
    co_return text_response(200, "finished");
  });
  ServerOptions options;
  options.grace = 1h;
  Server server(io.executor(), std::move(router), options);
  auto port = server.listen_local();
  ASSERT_TRUE(port);

  auto pending = asio::co_spawn(io.executor(), client.fetch(get(*port, "/slow")), asio::use_future);
  io.run(entered.async_receive(asio::use_awaitable));
  server.stop();
  // Once a fresh connection is refused the stop has taken hold (a condition, not a delay).
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) refused = !RawConnection(*port).connected();
  ASSERT_TRUE(refused);

  release.try_send(error_code{});
  auto res = pending.get();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "finished");
  EXPECT_EQ(find_header(res->headers, "connection"), "close");
  io.run(server.wait());

  auto after = fetch(get(*port, "/slow"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().http_failure()->kind, NetFailure::NothingListening);
}

TEST_F(HttpServer, StopClosesIdleConnectionsWithoutWaitingForTheGrace) {
  Router router;
  router.add("GET", "/", answer_with(200, "hello"));
  ServerOptions options;
  options.grace = 1h;
  Server server(io.executor(), std::move(router), options);
  auto port = server.listen_local();
  ASSERT_TRUE(port);
  ASSERT_TRUE(fetch(get(*port, "/")));  // the client keeps this connection open
  auto shut = [](Server& server) -> Task<Status> {
    co_await server.shutdown();
    co_return Status{};
  };
  bool stopped = io.run([&]() -> asio::awaitable<bool> {
    auto done = co_await with_timeout(shut(server), 20s);  // the limit is a safety net only
    co_return bool(done);
  }());
  EXPECT_TRUE(stopped);
}

TEST_F(HttpServer, AfterTheGraceUnfinishedHandlersAreCancelled) {
  Router router;
  std::promise<void> never_started;
  router.add("GET", "/never", [&never_started](ServerRequest) -> asio::awaitable<ServerResponse> {
    never_started.set_value();
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return text_response(200, "too late");
  });
  router.add("GET", "/events", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto body = [](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.event("", "first");
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
      co_await w.event("", "too late");
    };
    co_return sse_response(std::move(body));
  });
  ServerOptions options;
  options.grace = 200ms;
  Server server(io.executor(), std::move(router), options);
  auto port = server.listen_local();
  ASSERT_TRUE(port);

  auto whole = asio::co_spawn(io.executor(), client.fetch(get(*port, "/never")), asio::use_future);
  // Shut down only once the handler runs, so the request is in flight, not refused.
  never_started.get_future().wait();
  auto stream = io.run(client.open(get(*port, "/events")));
  ASSERT_TRUE(stream) << stream.error().text();
  auto first = io.run(stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_NE((*first)->find("first"), std::string::npos);

  io.run(server.shutdown());
  auto rest = io.run([&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) co_return chunk;
    }
  }());
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().http_failure()->kind, NetFailure::Closed);
  auto never = whole.get();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().http_failure()->kind, NetFailure::Closed);
}

// The thread that runs each executor (each is one context's single thread).
std::vector<std::thread::id> threads_of(const std::vector<asio::any_io_executor>& executors) {
  std::vector<std::thread::id> out;
  for (const auto& ex : executors)
    out.push_back(asio::co_spawn(ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(),
                                 asio::use_future)
                      .get());
  return out;
}

TEST_F(HttpServer, ConnectionsAreSpreadOverTheGivenContextsInTurnAndAllEndAtTheStop) {
  auto made = SingleThreadContexts::create(3);
  ASSERT_TRUE(made) << made.error().text();
  auto contexts = std::move(*made);
  const auto context_threads = threads_of(contexts->executors());
  std::atomic<std::thread::id> events_thread{};
  Router router;
  router.add("GET", "/where", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return text_response(200, id.str());
  });
  router.add("GET", "/events", [&events_thread](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto body = [&events_thread](StreamWriter& w) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        // The body goes on writing on the connection's own thread.
        events_thread = std::this_thread::get_id();
        co_await w.event("", "piece " + std::to_string(i));
      }
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
    };
    co_return sse_response(std::move(body));
  });
  ServerOptions options;
  options.grace = 200ms;
  options.connection_executors = contexts->executors();
  Server server(io.executor(), std::move(router), options);
  auto port = server.listen_local();
  ASSERT_TRUE(port);

  // Six connections, opened one after another and kept open: the first three go to
  // the three contexts in order, the next three the same way round again, and each
  // connection's second request stays on its thread.
  std::vector<std::unique_ptr<RawConnection>> conns;
  std::vector<std::string> where;
  auto ask_where = [](RawConnection& c) {
    c.send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read_until([](const std::string& t) {
      auto end = t.find("\r\n\r\n");
      auto length = t.find("Content-Length: ");
      if (end == std::string::npos || length == std::string::npos) return false;
      return t.size() >= end + 4 + std::stoul(t.substr(length + 16));
    });
    return got.substr(got.find("\r\n\r\n") + 4);
  };
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<RawConnection>(*port));
    ASSERT_TRUE(conns.back()->connected());
    where.push_back(ask_where(*conns.back()));
  }
  auto text_of = [](std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
  };
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(where[i], text_of(context_threads[i % 3])) << "connection " << i;
    EXPECT_EQ(ask_where(*conns[i]), where[i]) << "connection " << i;
  }

  // A stream in flight on the next connection (the first context again) when the
  // server stops: the stop reaches it on its thread, and every connection ends.
  auto stream = io.run(client.open(get(*port, "/events")));
  ASSERT_TRUE(stream) << stream.error().text();
  std::string seen;
  while (seen.find("piece 2") == std::string::npos) {
    auto chunk = io.run(stream->next());
    ASSERT_TRUE(chunk && *chunk);
    seen += **chunk;
  }
  EXPECT_NE(seen.find("data: piece 0\n\ndata: piece 1\n\ndata: piece 2\n\n"), std::string::npos) << seen;
  EXPECT_EQ(events_thread.load(), context_threads[0]);
  io.run(server.shutdown());
  for (auto& c : conns) EXPECT_EQ(c->read_once(), "");  // closed by the server
  auto rest = io.run([&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) co_return chunk;
    }
  }());
  EXPECT_FALSE(rest);
  contexts->shutdown();
}

}  // namespace
}  // namespace tovrin::http
