// The client's own loopback path against libcurl's: the same requests on the wire, and
// the same heads, bodies and failures for a table of answers written byte by byte.
#include "base/http_plain.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "base/http_test_io.hpp"
#include "base/runtime.hpp"
#include "testing/run.hpp"

namespace tovrin::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tovrin::testing::closed_port;
using tovrin::testing::TempDir;

// One write of an answer, after a pause that lets the one before arrive on its own.
struct Write {
  std::string bytes;
  int pause_ms = 0;
};

enum class Ending { Close, Reset, Hang };

// A server that answers every connection with the same bytes, written as told, then
// closes, resets or holds the connection until the client lets go. It keeps each
// request as received.
class ByteServer {
 public:
  ByteServer(std::vector<Write> writes, Ending ending, std::optional<std::filesystem::path> socket_path = {})
      : writes_(std::move(writes)), ending_(ending) {
    if (socket_path) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket_path->c_str(), sizeof a.sun_path - 1);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind");
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    if (::listen(fd_, 8) != 0 || ::pipe(stop_) != 0) throw std::runtime_error("listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~ByteServer() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until the client has closed `n` connections (a held one counts once it's gone).
  bool wait_closed_by_client(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return closed_by_client_ >= n; });
  }

 private:
  // Waits for `fd` to be readable or the stop; false at the stop.
  bool readable(int fd) const { return test::readable_or_stopped(fd, stop_[0]); }

  void serve() {
    for (;;) {
      if (!readable(fd_)) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const bool stopped = !answer(c);
      ::close(c);
      if (stopped) return;
    }
  }

  bool answer(int c) {
    std::string request;
    char b[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
      if (!readable(c)) return false;
      const ssize_t n = ::read(c, b, sizeof b);
      if (n <= 0) break;
      request.append(b, std::size_t(n));
      if (const std::size_t end = request.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        std::string lower = request.substr(0, end);
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          need += std::stoul(lower.substr(at + 17));
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    for (const Write& w : writes_) {
      if (w.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(w.pause_ms));
      (void)::send(c, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL);
    }
    if (ending_ == Ending::Reset) {
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ending_ == Ending::Hang) {
      // Held until the client closes its end (or the test ends).
      for (;;) {
        if (!readable(c)) return false;
        if (::read(c, b, sizeof b) <= 0) break;
      }
      std::lock_guard lock(mu_);
      ++closed_by_client_;
      cv_.notify_all();
    }
    return true;
  }

  std::vector<Write> writes_;
  Ending ending_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  int closed_by_client_ = 0;
  std::thread thread_;
};

// What a whole exchange came to, in a form two paths can be compared by.
struct Outcome {
  bool ok = false;
  int status = 0;
  Headers headers;
  std::string body;
  NetFailure kind = NetFailure::Other;
  bool connect_failed = false;
  bool timed_out = false;
  bool body_limit = false;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.ok) return os << "status " << o.status << " body '" << o.body << "' (" << o.headers.size() << " headers)";
  return os << "failure kind " << int(o.kind) << (o.connect_failed ? " connect-failed" : "")
            << (o.timed_out ? " timed-out" : "") << (o.body_limit ? " body-limit" : "");
}

Outcome outcome_of(const Result<Response>& r) {
  Outcome o;
  if (r) {
    o.ok = true;
    o.status = r->status;
    o.headers = r->headers;
    o.body = r->body;
    return o;
  }
  const HttpFailure* f = r.error().http_failure();
  if (!f) return o;
  o.kind = f->kind;
  o.connect_failed = f->connect_failed;
  o.timed_out = f->timed_out;
  o.body_limit = f->detail.find("the answer's body passed its limit") != std::string::npos;
  return o;
}

class PlainPath : public ::testing::Test {
 protected:
  PlainPath() { curl_only.set_lean_loopback(false); }

  // The same request through both paths.
  std::pair<Outcome, Outcome> both(const Request& r) {
    return {outcome_of(io.run(lean.fetch(r))), outcome_of(io.run(curl_only.fetch(r)))};
  }

  test::IoThreads io;
  Client lean{io.executor()};
  Client curl_only{io.executor()};
};

TEST(PlainPathChoice, OnlyPlainHttpToThisComputerFits) {
  struct Case {
    const char* url;
    bool fits;
    const char* path = "";
    unsigned port = 80;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat?x=1#frag", true, "/v1/chat?x=1", 8080},
      {"http://localhost/v1", true, "/v1", 80},
      {"HTTP://LOCALHOST:9", true, "/", 9},
      {"http://[::1]:443/a", true, "/a", 443},
      {"http://127.0.0.1?q", true, "/?q", 80},
      {"https://127.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://example.com/", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1/a/../b", false},
      {"http://127.0.0.1/a b", false},
      {"http://127.0.0.2/", false},
      {"http://[::1/", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.url = c.url;
    auto t = plain::fits(r);
    EXPECT_EQ(t.has_value(), c.fits) << c.url;
    if (t && c.fits) {
      EXPECT_EQ(t->path, c.path) << c.url;
      EXPECT_EQ(t->port, c.port) << c.url;
    }
  }
  Request r;
  r.url = "http://127.0.0.1:9/";
  r.follow_redirects = true;
  EXPECT_FALSE(plain::fits(r)) << "a request that follows redirects";
  r.follow_redirects = false;
  r.pin = Request::ConnectPin{"127.0.0.1", 9, {"127.0.0.1"}, 0};
  EXPECT_FALSE(plain::fits(r)) << "a pinned request";
  r.pin.reset();
  r.url = "http://any-name.example/v1/models";
  r.unix_socket = "/run/engine.sock";
  EXPECT_TRUE(plain::fits(r)) << "any host over a Unix-domain socket";
  r.unix_socket = std::string(200, 'x');
  EXPECT_FALSE(plain::fits(r)) << "a socket path too long for the system";
}

TEST_F(PlainPath, BothPathsSendTheSameRequest) {
  ByteServer s({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, Ending::Close);
  for (const char* method : {"POST", "GET", "DELETE", "PUT"}) {
    Request r;
    r.method = method;
    r.url = s.url("/v1/things?x=1#not-sent");
    r.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"x-tovrin-job", "j1"}};
    if (std::string_view(method) != "DELETE") r.body = "{\"a\":1}";
    auto [lean_got, curl_got] = both(r);
    EXPECT_TRUE(lean_got.ok && curl_got.ok) << method;
  }
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 8u);
  // Each request line and header, in any order; the body as sent.
  auto lines_of = [](const std::string& request) {
    const std::size_t end = request.find("\r\n\r\n");
    std::vector<std::string> lines;
    std::string head = request.substr(0, end);
    for (std::size_t at = 0; at <= head.size();) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      lines.push_back(head.substr(at, next - at));
      at = next + 2;
    }
    std::sort(lines.begin() + 1, lines.end());
    lines.push_back("body: " + request.substr(end + 4));
    return lines;
  };
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_EQ(lines_of(seen[i]), lines_of(seen[i + 1])) << seen[i] << "\n----\n" << seen[i + 1];
    EXPECT_TRUE(seen[i].starts_with(std::string(i == 0 ? "POST" : i == 2 ? "GET" : i == 4 ? "DELETE" : "PUT") +
                                    " /v1/things?x=1 HTTP/1.1\r\n"))
        << seen[i];
  }
}

// The head and the body leave in one write from two places; a body many times what the
// socket takes at once goes out in pieces and must still follow its head whole.
TEST_F(PlainPath, ABodyLargerThanTheSocketTakesArrivesWholeBehindItsHead) {
  ByteServer s({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, Ending::Close);
  std::string body;
  for (int i = 0; body.size() < (6u << 20); ++i) body += std::to_string(i) + ",";
  Request r;
  r.method = "POST";
  r.url = s.url("/v1/big");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  auto [lean_got, curl_got] = both(r);
  EXPECT_TRUE(lean_got.ok && curl_got.ok);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& request : seen) {
    const std::size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(request.starts_with("POST /v1/big HTTP/1.1\r\n"));
    EXPECT_NE(request.substr(0, end).find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    EXPECT_TRUE(request.compare(end + 4, std::string::npos, body) == 0) << "the body as sent, whole";
  }
}

TEST_F(PlainPath, BothPathsReadTheSameAnswers) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::vector<Write> writes;
    Ending ending;
    Outcome want;
    std::optional<std::uint64_t> body_limit;
    std::string method = "GET";
    bool libcurl_alike = true;
  };
  auto answer = [](int status, std::string body) {
    Outcome o;
    o.ok = true;
    o.status = status;
    o.body = std::move(body);
    return o;
  };
  auto failed = [](NetFailure kind, bool body_limit = false) {
    Outcome o;
    o.kind = kind;
    o.body_limit = body_limit;
    return o;
  };
  const std::vector<Case> cases = {
      {"content-length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kind:  spaced  \r\n\r\nhello"}}, Ending::Hang,
       answer(200, "hello")},
      {"chunked, odd sizes, extensions and a trailer",
       {{"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b\r\nx\r\n1A\r\n" + alphabet +
         "\r\n3;name=\"q r\"\r\nyzw\r\n0\r\nX-Trailer: t\r\n\r\n"}},
       Ending::Hang, answer(201, "x" + alphabet + "yzw")},
      {"chunked, a chunk split across writes",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghij"},
        {"klmnopqrstuvwxyz\r\n0", 20},
        {"\r\n\r\n", 20}},
       Ending::Hang, answer(200, alphabet)},
      {"until the connection closes", {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of"}, {" it", 20}},
       Ending::Close, answer(200, "all of it")},
      {"an HTTP/1.0 answer", {{"HTTP/1.0 200 OK\r\n\r\nold"}}, Ending::Close, answer(200, "old")},
      {"a head split across writes",
       {{"HTTP/1.1 404 Not Found\r\nConte"}, {"nt-Length: 3\r\nX-A: 1\r\n", 20}, {"\r\nabc", 20}}, Ending::Hang,
       answer(404, "abc")},
      {"an interim answer first",
       {{"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 20}},
       Ending::Hang, answer(200, "ok")},
      {"no content", {{"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"}}, Ending::Hang, answer(204, "")},
      {"a head-only request", {{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"}}, Ending::Hang, answer(200, ""),
       std::nullopt, "HEAD"},
      {"a body at its limit", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, Ending::Hang,
       answer(200, "hello"), 5},
      {"a length over the limit", {{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!"}}, Ending::Hang,
       failed(NetFailure::Other, true), 5},
      {"chunks over the limit",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}, {"3\r\ndef\r\n0\r\n\r\n", 20}},
       Ending::Hang, failed(NetFailure::Other, true), 5},
      {"closed mid-body", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}}, Ending::Close,
       failed(NetFailure::Closed)},
      {"closed mid-chunk", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhalf"}}, Ending::Close,
       failed(NetFailure::Closed)},
      // libcurl takes a head cut short for a whole answer with no body: this path doesn't.
      {"closed mid-head", {{"HTTP/1.1 200 OK\r\nContent-Le"}}, Ending::Close, failed(NetFailure::Closed),
       std::nullopt, "GET", false},
      {"closed after an interim answer", {{"HTTP/1.1 100 Continue\r\n\r\n"}}, Ending::Close,
       failed(NetFailure::Closed), std::nullopt, "GET", false},
      {"reset mid-body", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}}, Ending::Reset,
       failed(NetFailure::Closed)},
      {"closed without a word", {}, Ending::Close, failed(NetFailure::Closed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteServer s(c.writes, c.ending);
    Request r;
    r.method = c.method;
    r.url = s.url("/x");
    r.body_limit = c.body_limit;
    r.total_limit = 20s;
    auto [lean_got, curl_got] = both(r);
    for (const Outcome* got : {&lean_got, &curl_got}) {
      if (got == &curl_got && !c.libcurl_alike) continue;
      const char* path = got == &lean_got ? "lean" : "libcurl";
      EXPECT_EQ(got->ok, c.want.ok) << path << ": " << *got;
      if (c.want.ok) {
        EXPECT_EQ(got->status, c.want.status) << path;
        EXPECT_EQ(got->body, c.want.body) << path;
      } else {
        EXPECT_EQ(got->kind, c.want.kind) << path << ": " << *got;
        EXPECT_EQ(got->body_limit, c.want.body_limit) << path << ": " << *got;
        EXPECT_FALSE(got->connect_failed) << path;
        EXPECT_FALSE(got->timed_out) << path;
      }
    }
    // The heads alike, header for header, names in their case and values trimmed.
    if (c.libcurl_alike) {
      EXPECT_EQ(lean_got.headers, curl_got.headers);
    }
    if (c.want.ok) {
      EXPECT_FALSE(find_header(lean_got.headers, "x-trailer") || find_header(lean_got.headers, "x-interim"));
    }
  }
}

TEST_F(PlainPath, BothPathsFailAlikeWhenNothingAnswers) {
  {
    SCOPED_TRACE("a server that never answers");
    ByteServer s({}, Ending::Hang);
    Request r;
    r.url = s.url("/hang");
    r.total_limit = 200ms;
    auto [lean_got, curl_got] = both(r);
    for (const Outcome& got : {lean_got, curl_got}) {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.kind, NetFailure::TimedOut) << got;
      EXPECT_TRUE(got.timed_out);
      EXPECT_FALSE(got.connect_failed);
    }
  }
  {
    SCOPED_TRACE("a body that stops coming");
    ByteServer s({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}}, Ending::Hang);
    Request r;
    r.url = s.url("/slow");
    r.total_limit = 200ms;
    auto [lean_got, curl_got] = both(r);
    for (const Outcome& got : {lean_got, curl_got}) {
      EXPECT_EQ(got.kind, NetFailure::TimedOut) << got;
      EXPECT_FALSE(got.connect_failed);
    }
  }
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE("nothing listening at " + host);
    Request r;
    r.url = "http://" + host + ":" + std::to_string(closed_port()) + "/";
    auto [lean_got, curl_got] = both(r);
    for (const Outcome& got : {lean_got, curl_got}) {
      EXPECT_EQ(got.kind, NetFailure::NothingListening) << got;
      EXPECT_TRUE(got.connect_failed);
      EXPECT_FALSE(got.timed_out);
    }
  }
}

TEST_F(PlainPath, BothPathsSpeakOverAUnixSocket) {
  TempDir dir;
  const auto sock = dir.path() / "engine.sock";
  ByteServer s({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n"}, {"2\r\n:1\r\n1\r\n}\r\n0\r\n\r\n", 20}},
               Ending::Hang, sock);
  Request r;
  r.url = "http://localhost/v1/models";
  r.unix_socket = sock.string();
  auto [lean_got, curl_got] = both(r);
  EXPECT_TRUE(lean_got.ok) << lean_got;
  EXPECT_EQ(lean_got.body, "{\"a\":1}");
  EXPECT_EQ(curl_got.body, lean_got.body);
  EXPECT_EQ(curl_got.headers, lean_got.headers);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("GET /v1/models HTTP/1.1\r\nHost: localhost\r\n")) << seen[0];

  r.unix_socket = (dir.path() / "nobody.sock").string();
  auto [lean_missing, curl_missing] = both(r);
  for (const Outcome& got : {lean_missing, curl_missing}) {
    EXPECT_EQ(got.kind, NetFailure::NothingListening) << got;
    EXPECT_TRUE(got.connect_failed);
  }
}

TEST_F(PlainPath, AStreamGivesEachReadAsItComesAndCancellingMidBodyLetsTheConnectionGo) {
  ByteServer s({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"}, {"6\r\nsecond\r\n", 30}},
               Ending::Hang);
  int round = 0;
  for (Client* client : {&lean, &curl_only}) {
    SCOPED_TRACE(client == &lean ? "lean" : "libcurl");
    auto [pieces, cancelled, during, after] =
        io.run([&]() -> asio::awaitable<std::tuple<std::vector<std::string>, bool, std::size_t, std::size_t>> {
          std::vector<std::string> pieces;
          bool cancelled = false;
          std::size_t during = 0;
          {
            Request r;
            r.url = s.url("/stream");
            auto stream = co_await client->open(r);
            if (!stream) co_return std::tuple{std::vector<std::string>{stream.error().text()}, false, 0u, 0u};
            for (int i = 0; i < 2; ++i) {
              auto chunk = co_await stream->next();
              pieces.push_back(chunk ? (*chunk ? **chunk : "(end)") : "error: " + chunk.error().text());
            }
            // Nothing more comes: the wait for the next piece is cancelled by a timer.
            auto raced = co_await with_timeout(stream->next(), 100ms);
            cancelled = !raced && raced.error().os_errno() == ETIMEDOUT;
            during = co_await client->transfers_in_flight();
          }
          co_return std::tuple{pieces, cancelled, during, co_await client->transfers_in_flight()};
        }());
    EXPECT_EQ(pieces, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(during, 1u);
    EXPECT_EQ(after, 0u);
    // The dropped stream closed its connection.
    EXPECT_TRUE(s.wait_closed_by_client(++round));
  }
}

// A stream read without waiting gives what a waiting read would: the pieces as they
// come off the socket, the end (the connection kept), a failure; and nothing while the
// socket holds nothing.
TEST_F(PlainPath, AStreamReadWithoutWaitingGivesWhatTheSocketHolds) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    Ending ending;
    std::string body;                  // the pieces together
    std::optional<NetFailure> failed;  // how it ends when not with its end
    bool ends = true;                  // false: the server holds the rest back
  };
  const std::vector<Case> cases = {
      {"chunked, the body after the head",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"5\r\nfirst\r\n6\r\nsecond\r\n", 30},
        {"0\r\n\r\n", 30}},
       Ending::Hang, "firstsecond"},
      {"by length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {"hello", 30}}, Ending::Hang, "hello"},
      {"closed mid-body", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}, {"half", 30}}, Ending::Close, "half",
       NetFailure::Closed},
      {"the rest held back", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"}},
       Ending::Hang, "first", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteServer s(c.writes, c.ending);
    struct Read {
      std::string body;
      std::optional<NetFailure> failed;
      bool ended = false;
      bool none_at_the_end = false;  // nothing more while the rest is held back
      std::size_t in_flight = 0;
    };
    Read got = io.run([&]() -> asio::awaitable<Read> {
      Read out;
      Request r;
      r.url = s.url("/now");
      auto stream = co_await lean.open(r);
      if (!stream) co_return out;
      asio::steady_timer tick(co_await asio::this_coro::executor);
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      // Only reads that don't wait, until what was sent has come (or the time is up).
      while (std::chrono::steady_clock::now() < give_up) {
        if (!c.ends && out.body == c.body) {
          out.none_at_the_end = !stream->next_now();
          break;
        }
        auto now = stream->next_now();
        if (!now) {
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
          continue;
        }
        if (!*now) {
          const HttpFailure* f = now->error().http_failure();
          out.failed = f ? f->kind : NetFailure::Other;
          break;
        }
        if (!**now) {
          out.ended = true;
          // Asked again after the end, it stays the end.
          auto again = stream->next_now();
          out.ended = again && *again && !**again;
          break;
        }
        out.body += ***now;
      }
      out.in_flight = co_await lean.transfers_in_flight();
      co_return out;
    }());
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.ended, c.ends && !c.failed);
    if (!c.ends) {
      EXPECT_TRUE(got.none_at_the_end);
    }
    // Ended or failed, the exchange is over; one held back is still going.
    EXPECT_EQ(got.in_flight, c.ends ? 0u : 1u);
  }
}

TEST(PlainPathShutdown, DestroyingTheClientWakesAReaderWaitingOnAnotherThread) {
  test::IoThreads io;
  ByteServer s({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst"}}, Ending::Hang);
  auto client = std::make_unique<Client>(io.executor());
  Request r;
  r.url = s.url("/slow");
  auto stream = io.run(client->open(r));
  ASSERT_TRUE(stream) << stream.error().text();
  std::promise<std::string> first;
  // Parameters, not captures: the frame keeps its own copies.
  const auto read = [](BodyStream* stream, std::promise<std::string>* first)
      -> asio::awaitable<Result<std::optional<std::string>>> {
    auto chunk = co_await stream->next();
    first->set_value(chunk && *chunk ? **chunk : "no piece");
    co_return co_await stream->next();  // waits until the client goes
  };
  auto rest = asio::co_spawn(io.executor(), read(&*stream, &first), asio::use_future);
  EXPECT_EQ(first.get_future().get(), "first");
  client.reset();
  ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
  auto got = rest.get();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("the HTTP client was closed"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace tovrin::http
