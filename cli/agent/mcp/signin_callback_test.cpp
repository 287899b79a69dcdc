// The sign-in's callback listener, driven as a browser would with plain
// sockets: pages for what isn't this sign-in's callback, the sign-in page's
// no, the code handed to the exchange, and the person's stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cli/agent/mcp/signin_callback.hpp"

namespace tovrin::agent::mcp {
namespace {

using namespace std::chrono_literals;

// One request written whole, the answer read to its end.
std::string exchange_raw(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "not connected";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}
std::string get(std::uint16_t port, const std::string& target) {
  return exchange_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
// The status line and the page's sentence.
std::string shown(const std::string& answer) {
  const std::string status = answer.substr(0, answer.find("\r\n"));
  const std::size_t p = answer.find("sans-serif\">");
  const std::size_t end = answer.rfind("</p>");
  if (p == std::string::npos || end == std::string::npos) return status;
  return status + " | " + answer.substr(p + 12, end - p - 12);
}

class SigninCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made.has_value());
    rt = std::move(*made);
    auto l = callback_listen(rt->executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    listener = std::move(*l);
    port = listener->port();
  }
  // The flow on a thread of its own, as the session's job runs it.
  std::future<SigninEnd> start(std::string server = "auth") {
    return std::async(std::launch::async, [this, server] {
      auto r = rt->block_on([](CallbackListener& l, std::string s, StopSignal st, CodeExchange ex,
                               std::vector<std::string>* codes) -> Task<Result<SigninEnd>> {
        (void)codes;
        co_return co_await callback_serve(l, std::move(s), "/callback", "S1", "encrypted under ~/.tovrin", 300s,
                                           std::move(st), std::move(ex));
      }(*listener, server, stop, exchange, &codes));
      return r ? *r : SigninEnd{true, "the runtime failed"};
    });
  }

  std::unique_ptr<Runtime> rt;
  std::unique_ptr<CallbackListener> listener;
  std::uint16_t port = 0;
  StopSignal stop;
  std::vector<std::string> codes;
  ExchangeOutcome outcome;
  CodeExchange exchange = [this](std::string code, std::string) -> Task<ExchangeOutcome> {
    codes.push_back(code);
    co_return outcome;
  };
};

TEST_F(SigninCallback, EveryRequestGetsAPageUntilTheCodeComes) {
  std::future<SigninEnd> end = start();
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found | Nothing here."},
      {"POST /callback?state=S1&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request | This isn't a sign-in."},
      {"GET /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request | This page is from another sign-in. Use the newest tab."},
      {"GET /callback?state=S0&code=c HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request | This page is from another sign-in. Use the newest tab."},
      {"GET /callback?state=S1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request | This isn't a sign-in."},
      {"GET /callback/?state=S1&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found | Nothing here."},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(exchange_raw(port, c.request)), c.answer) << c.request;
  EXPECT_TRUE(codes.empty());
  // A raw byte that isn't UTF-8 reaches the exchange as U+FFFD.
  EXPECT_EQ(shown(get(port, "/callback?state=S1&code=the%2Bcode\xff")),
            "HTTP/1.1 200 OK | You're signed in to auth. You can close this tab and go back to tovrin code.");
  const SigninEnd e = end.get();
  EXPECT_FALSE(e.failed);
  EXPECT_EQ(e.sentence, "signed in to auth: tovrin code keeps the sign-in encrypted under ~/.tovrin, and renews it when "
                        "it runs out; /mcp signout auth forgets it");
  EXPECT_EQ(codes, std::vector<std::string>{"the+code\xEF\xBF\xBD"});
  EXPECT_EQ(get(port, "/callback?state=S1&code=again"), "not connected") << "the listener ends with the sign-in";
}

TEST_F(SigninCallback, TheSignInPagesNoAndAFailedExchange) {
  std::future<SigninEnd> end = start("a<b&c");
  EXPECT_EQ(shown(get(port, "/callback?state=S1&error=access_denied&error_description=not%20today%0Aor%20ever&code=x")),
            "HTTP/1.1 200 OK | You're not signed in to a&lt;b&amp;c. You can close this tab.");
  SigninEnd e = end.get();
  EXPECT_TRUE(e.failed);
  EXPECT_EQ(e.sentence, "a<b&c's sign-in page said no (access_denied: not today), so you're not signed in");
  EXPECT_TRUE(codes.empty()) << "with an error the code isn't exchanged";

  auto again = callback_listen(rt->executor(), "127.0.0.1", 0);
  ASSERT_TRUE(again);
  listener = std::move(*again);
  port = listener->port();
  outcome = ExchangeOutcome{"the sign-in exchange said invalid_grant", false};
  end = start();
  EXPECT_EQ(shown(get(port, "/callback?state=S1&code=c")), "HTTP/1.1 200 OK | You're not signed in to auth. You can close this tab.");
  e = end.get();
  EXPECT_EQ(e.sentence, "auth's sign-in didn't finish: the sign-in exchange said invalid_grant");
}

TEST_F(SigninCallback, ThePersonsStopEndsTheWait) {
  std::future<SigninEnd> end = start();
  std::this_thread::sleep_for(100ms);
  stop.request();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(end.get().sentence, "stopped: you're not signed in to auth");
  EXPECT_EQ(mcp_callback_page_text(404, "x").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

// An accept that fails (here: no file descriptor left for the connection
// waiting on the listener) is passed over and the wait goes on until its
// time limit, which ends it with its own words: no one stopped the sign-in.
// Run in a child of its own, whose descriptor limit the test lowers.
TEST(SigninCallbackAccept, AFailedAcceptIsPassedOver) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto rt = Runtime::create();
    if (!rt) ::_exit(10);
    auto listener = callback_listen((*rt)->executor(), "127.0.0.1", 0);
    if (!listener) ::_exit(11);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((*listener)->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(12);
    // No descriptor below the limit is free: the connection can't be accepted.
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) ::_exit(13);
    ::close(lowest_free);
    const rlimit none_left{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none_left) != 0) ::_exit(14);
    StopSignal stop;
    CodeExchange never = [](std::string, std::string) -> Task<ExchangeOutcome> { co_return ExchangeOutcome{}; };
    auto end = (*rt)->block_on([](CallbackListener& l, StopSignal st, CodeExchange ex) -> Task<Result<SigninEnd>> {
      co_return co_await callback_serve(l, "auth", "/callback", "S1", "kept", 1s, std::move(st), std::move(ex));
    }(**listener, stop, never));
    if (!end) ::_exit(15);
    if (end->sentence.starts_with("stopped")) ::_exit(1);
    ::_exit(end->sentence == "nothing came back from auth's sign-in page within 0 min, so you're not signed in; "
                             "/mcp signin auth starts again"
                ? 0
                : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the failed accept ended the sign-in as stopped; 2: another sentence";
}

TEST(SigninCallbackListen, OnlyOnThisComputer) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  EXPECT_FALSE(callback_listen((*rt)->executor(), "192.168.1.20", 0));
  EXPECT_FALSE(callback_listen((*rt)->executor(), "example.com", 0));
  auto v6 = callback_listen((*rt)->executor(), "[::1]", 0);
  if (v6) {
    EXPECT_NE((*v6)->port(), 0);
  }
}

}  // namespace
}  // namespace tovrin::agent::mcp
