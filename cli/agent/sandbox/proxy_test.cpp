// The task's network proxy on loopback: a site pinned to a local server stands for
// an allowed site; nothing leaves this computer.
#include "cli/agent/sandbox/proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/encodings.hpp"
#include "cli/agent/sandbox/proxy_head.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace ip = boost::asio::ip;

void set_timeouts(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(std::size_t(n));
  }
}

// A site on 127.0.0.1 that reads up to a blank line and the body its forwarded
// Content-Length names (read loosely, its leading digits), answers "got:" and what
// it read, and closes its writing half; it then keeps what else arrives until the
// proxy closes, so a test sees every byte that reached it. It serves as many
// connections as come, one after the other.
class LocalSite {
 public:
  struct Visit {
    std::string got;    // what the answer echoed
    std::string after;  // what came after the answer, up to the proxy's close
  };

  LocalSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        set_timeouts(c);
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, std::size_t(n));
        }
        std::size_t want = got.size();
        if (std::size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
          want = end + 4;
          std::size_t at = got.substr(0, end).find("\r\nContent-Length: ");
          if (at != std::string::npos) want += std::size_t(std::strtoull(got.c_str() + at + 18, nullptr, 10));
        }
        while (got.size() < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, std::size_t(n));
        }
        send_all(c, "got:" + got);
        ::shutdown(c, SHUT_WR);
        std::string after = read_to_end(c);
        ::close(c);
        std::lock_guard g(lock_);
        visits_.push_back(Visit{got, after});
        visited_.notify_all();
      }
    });
  }
  ~LocalSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // The visits so far, once at least `count` have ended (or the long limit passed).
  std::vector<Visit> visits(std::size_t count) {
    std::unique_lock g(lock_);
    visited_.wait_for(g, std::chrono::seconds(30), [&] { return visits_.size() >= count; });
    return visits_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable visited_;
  std::vector<Visit> visits_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made);
    rt_ = std::move(*made);
    state_.rules->rules.allowed = {"allowed.test", "mixed.example", "example.org"};
    state_.pinned = std::make_shared<const std::vector<PinnedSite>>(
        std::vector<PinnedSite>{{"allowed.test", ip::make_address("127.0.0.1"), site_.port()}});
    state_.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<ip::address>> {
      if (host == "mixed.example") return std::vector{ip::make_address("93.184.216.34"), ip::make_address("10.0.0.1")};
      return fail("Name or service not known");
    };
  }
  void TearDown() override {
    state_.slot.reset();
    // Let the stopped proxy's connections close their sockets before the runtime goes.
    if (rt_) (void)rt_->block_on(sleep_for(std::chrono::milliseconds(200)));
    if (rt_) rt_->shutdown();
  }

  std::optional<InternetProxyAddress> address(std::optional<std::filesystem::path> socket = std::nullopt) {
    return internet_proxy_for_command(state_, rt_->executor(), socket, std::nullopt);
  }

  // Sends `request` to the TCP proxy, half-closes unless told not to, reads the answer.
  std::string exchange(const std::string& request, bool half_close = true) {
    auto a = address();
    EXPECT_TRUE(a);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    set_timeouts(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(*state_.slot->tcp_port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    send_all(fd, request);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
  }

  std::string auth() { return "Proxy-Authorization: Basic " + base64_encode("tovrin:" + key(), Base64::Standard) + "\r\n"; }
  std::string key() { return state_.slot->key(); }

  LocalSite site_;
  std::unique_ptr<Runtime> rt_;
  TaskInternetState state_;
};

std::string body_of(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST_F(ProxyTest, RefusalsNeverLeaveThisComputer) {
  ASSERT_TRUE(address());
  std::string noauth = exchange("CONNECT allowed.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(noauth.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << noauth;
  EXPECT_NE(noauth.find("Proxy-Authenticate: Basic realm=\"tovrin\"\r\n"), std::string::npos);

  std::string by_address = exchange("GET http://93.184.216.34/ HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(by_address.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << by_address;
  EXPECT_NE(by_address.find("x-tovrin-refused: 93.184.216.34\r\n"), std::string::npos);
  EXPECT_EQ(body_of(by_address),
            "tovrin refused 93.184.216.34: commands reach sites by name, never by address, and 93.184.216.34:80 is an "
            "address.\n");

  std::string not_allowed = exchange("GET http://example.com/ HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(body_of(not_allowed),
            "tovrin refused example.com: commands reach only the sites allowed for this project, and example.com "
            "isn't one. To allow it: /permissions allow reach example.com.\n");

  std::string mixed = exchange("CONNECT mixed.example:443 HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(mixed.rfind("HTTP/1.1 502 Unreachable\r\n", 0), 0u) << mixed;
  EXPECT_EQ(body_of(mixed),
            "tovrin refused mixed.example: mixed.example leads to 10.0.0.1, an address on this computer or its own "
            "network, which tovrin never reaches.\n");
  std::string unknown = exchange("CONNECT example.org:443 HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(body_of(unknown), "tovrin refused example.org: example.org couldn't be found: Name or service not known.\n");

  std::string bad = exchange("GET https://allowed.test/ HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad;
  EXPECT_EQ(exchange("CONNECT allowed.test:0 HTTP/1.1\r\n" + auth() + "\r\n").rfind("HTTP/1.1 400 ", 0), 0u);

  exchange("GET http://example.com:8080/ HTTP/1.1\r\n" + auth() + "\r\n");  // the same site again
  std::lock_guard g(state_.record->lock);
  std::vector<std::string> sites;
  for (const SiteRefusal& r : state_.record->record.refused) sites.push_back(r.site);
  EXPECT_EQ(sites, (std::vector<std::string>{"93.184.216.34", "example.com", "mixed.example", "example.org"}));
  EXPECT_EQ(state_.record->record.refused[1].port, 80);  // the first refusal of a site stands
  EXPECT_TRUE(state_.record->record.reached.empty());
}

TEST_F(ProxyTest, TunnelCarriesEarlyBytesFirst) {
  ASSERT_TRUE(address());
  std::string out = exchange("CONNECT Allowed.Test.:443 HTTP/1.1\r\n" + auth() + "\r\nPING\r\n\r\n");
  EXPECT_EQ(out, "HTTP/1.1 200 Connection Established\r\n\r\ngot:PING\r\n\r\n");
  // The method compares without its case, and as it is sent: "CONNECT." is no tunnel.
  EXPECT_EQ(exchange("connect allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(exchange("CONNECT. allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  std::lock_guard g(state_.record->lock);
  EXPECT_EQ(state_.record->record.reached, (std::vector<std::string>{"allowed.test"}));
}

TEST_F(ProxyTest, PlainRequestIsRewrittenAndServedOnce) {
  ASSERT_TRUE(address());
  std::string out = exchange("GET http://allowed.test/a?b=1#c HTTP/1.1\r\n" + auth() +
                                 "Host: elsewhere.example\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n"
                                 "GET http://allowed.test/second HTTP/1.1\r\n\r\n",
                             false);
  EXPECT_EQ(out, "got:GET /a?b=1 HTTP/1.1\r\nHost: allowed.test\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// A plain request's body goes on up to its Content-Length and no further, so the
// request after it never reaches the site; a length the proxy can't read for sure is
// answered 400 before anything goes to the site.
TEST_F(ProxyTest, APlainBodyEndsAtAContentLengthReadForSure) {
  ASSERT_TRUE(address());
  struct Case {
    std::string headers;
    std::optional<std::string> body;  // what reaches the site after the head; none: 400, nothing reaches it
  };
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\n", "hello"},
      {"Content-Length: 0\r\n", ""},
      {"Content-Length: 0005\r\n", "hello"},
      {"Content-Length: 5, 5\r\n", "hello"},
      {"Content-Length: 5 ,\t5\r\n", "hello"},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", "hello"},
      {"Content-Length: 5x\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: +5\r\n", std::nullopt},
      {"Content-Length: 5,\r\n", std::nullopt},
      {"Content-Length: 18446744073709551621\r\n", std::nullopt},  // 2^64 + 5
      {"Content-Length: 5, 6\r\n", std::nullopt},
      {"Content-Length: 5\r\nContent-Length: 55\r\n", std::nullopt},
  };
  const std::string next = "GET http://allowed.test/next HTTP/1.1\r\nHost: other.example\r\n\r\n";
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    {
      std::lock_guard g(state_.record->lock);
      state_.record->record.reached.clear();
    }
    std::string out = exchange("POST http://allowed.test/p HTTP/1.1\r\n" + auth() + c.headers + "\r\nhello" + next);
    std::lock_guard g(state_.record->lock);
    if (!c.body) {
      EXPECT_EQ(out, proxy_bad_request_answer());
      EXPECT_TRUE(state_.record->record.reached.empty());
      continue;
    }
    EXPECT_EQ(state_.record->record.reached, (std::vector<std::string>{"allowed.test"}));
    std::vector<LocalSite::Visit> visits = site_.visits(++served);
    ASSERT_EQ(visits.size(), served);
    EXPECT_EQ(out, "got:" + visits.back().got);
    EXPECT_EQ(visits.back().got.rfind("POST /p HTTP/1.1\r\n", 0), 0u);
    EXPECT_TRUE(visits.back().got.ends_with("Host: allowed.test\r\nConnection: close\r\n\r\n" + *c.body));
    EXPECT_EQ(visits.back().after, "");
  }
  EXPECT_EQ(site_.visits(served).size(), served);  // no refused request reached the site
  std::lock_guard g(state_.record->lock);
  EXPECT_TRUE(state_.record->record.refused.empty());
}

TEST_F(ProxyTest, AnOverlongHeadIsClosedWithoutAnAnswer) {
  ASSERT_TRUE(address());
  EXPECT_EQ(exchange(std::string(40000, 'a')), "");
  EXPECT_EQ(exchange("CONNECT allowed.test:443 HTTP/1.1\r\n"), "");  // ends before its blank line
}

TEST_F(ProxyTest, OneProxyPerTaskOnItsUnixSocket) {
  testing::TempDir dir;
  auto sock = dir.path() / "tovrin-proxy.sock";
  dir.write("tovrin-proxy.sock", "stale");
  auto first = address(sock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url.rfind("http://tovrin:", 0), 0u);
  EXPECT_TRUE(first->url.ends_with("@127.0.0.1:3128"));
  EXPECT_EQ(first->forwarder_port, 3128);
  EXPECT_EQ(first->socket_path, sock);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string k = key();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = address(sock);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->url, first->url);
  EXPECT_FALSE(address());  // a TCP address from a proxy that listens on a socket: none

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  set_timeouts(fd);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strcpy(ua.sun_path, sock.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  send_all(fd, "CONNECT allowed.test:443 HTTP/1.1\r\n" + auth() + "\r\nHI\r\n\r\n");
  EXPECT_EQ(read_to_end(fd), "HTTP/1.1 200 Connection Established\r\n\r\ngot:HI\r\n\r\n");
  ::close(fd);

  state_.slot.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

TEST_F(ProxyTest, NoSiteCouldBeAllowedMeansNoProxy) {
  testing::TempDir dir;
  state_.rules->rules.allowed.clear();
  EXPECT_FALSE(internet_proxy_for_command(state_, rt_->executor(), dir.path() / "p.sock", std::string("a page")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "p.sock"));
  EXPECT_EQ(state_.rules->rules.read_note, "this task has read a page");
  internet_proxy_for_command(state_, rt_->executor(), std::nullopt, std::string("another"));
  EXPECT_EQ(state_.rules->rules.read_note, "this task has read a page");
}

TEST_F(ProxyTest, AFailedStartIsRecordedOnce) {
  std::filesystem::path nowhere = "/nonexistent-folder-for-tovrin/p.sock";
  EXPECT_FALSE(address(nowhere));
  EXPECT_FALSE(address(nowhere));
  std::lock_guard g(state_.record->lock);
  ASSERT_EQ(state_.record->record.refused.size(), 1u);
  EXPECT_EQ(state_.record->record.refused[0].site, "every site");
  auto* failed = std::get_if<RefusedFailed>(&state_.record->record.refused[0].reason);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text.rfind("tovrin' proxy couldn't start: ", 0), 0u);
}

// A folder deep enough that the socket's path doesn't fit a Unix socket's
// address: the start fails in words, as a bind that fails does.
TEST_F(ProxyTest, ASocketPathTooLongForAnAddressIsAFailedStart) {
  testing::TempDir dir;
  const std::filesystem::path deep = dir.path() / std::string(120, 'd');
  std::filesystem::create_directory(deep);
  EXPECT_FALSE(address(deep / "tovrin-proxy.sock"));
  EXPECT_FALSE(state_.slot);
  std::lock_guard g(state_.record->lock);
  ASSERT_EQ(state_.record->record.refused.size(), 1u);
  EXPECT_EQ(state_.record->record.refused[0].site, "every site");
  auto* failed = std::get_if<RefusedFailed>(&state_.record->record.refused[0].reason);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "tovrin' proxy couldn't start: File name too long");
}

TEST_F(ProxyTest, NoRuntimeIsAFailedStartInItsWords) {
  EXPECT_FALSE(internet_proxy_for_command(state_, Executor(), std::nullopt, std::nullopt));
  EXPECT_FALSE(state_.slot);
  std::lock_guard g(state_.record->lock);
  ASSERT_EQ(state_.record->record.refused.size(), 1u);
  auto* failed = std::get_if<RefusedFailed>(&state_.record->record.refused[0].reason);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "tovrin' proxy couldn't start: there's no runtime to run it in");
  EXPECT_EQ(state_.record->record.refused[0].port, 0);
}

}  // namespace
}  // namespace tovrin::agent
