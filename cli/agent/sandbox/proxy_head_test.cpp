#include "cli/agent/sandbox/proxy_head.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

TEST(ProxyHead, ParsesOnlyWellFormedRequestLines) {
  EXPECT_TRUE(internet_proxy_parse_head("GET http://a.example/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (std::string bad : {"GET  http://a/ HTTP/1.1\r\n\r\n", "GET http://a/ HTTP/1.1 \r\n\r\n",
                          "GET http://a/ HTTP/2.0\r\n\r\n", "GET http://a/\r\n\r\n", " x HTTP/1.1\r\n\r\n",
                          "GET http://a/ HTTP/1.1\r\nX: \xff\r\n\r\n"})
    EXPECT_FALSE(internet_proxy_parse_head(bad)) << bad;
  auto h = internet_proxy_parse_head("CONNECT a:443 HTTP/1.0\r\n  Name  :  v: w  \r\nno colon\r\n\r\n");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->headers.size(), 1u);
  EXPECT_EQ(h->headers[0].first, "Name");
  EXPECT_EQ(h->headers[0].second, "v: w");
}

TEST(ProxyHead, CredentialsCompareTheSchemeWithoutCase) {
  std::string creds = proxy_expected_credentials("k");
  auto with = [](std::string line) { return *internet_proxy_parse_head("GET / HTTP/1.1\r\n" + line + "\r\n\r\n"); };
  EXPECT_TRUE(internet_proxy_authorized(with("proxy-authorization: BASIC  " + creds), creds));
  EXPECT_FALSE(internet_proxy_authorized(with("Proxy-Authorization: Bearer " + creds), creds));
  EXPECT_FALSE(internet_proxy_authorized(with("Proxy-Authorization: Basic " + creds + "x"), creds));
  EXPECT_FALSE(internet_proxy_authorized(with("Authorization: Basic " + creds), creds));
  EXPECT_EQ(creds, "dG92cmluOms=");
}

TEST(ProxyHead, ConnectTargets) {
  struct Case {
    std::string target;
    std::string host;  // empty: unreadable
    std::uint16_t port;
  } cases[] = {
      {"Example.COM.:443", "example.com", 443}, {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"a:b:c:80", "a:b:c", 80},                {"h:+8080", "h", 8080},
      {"h", "", 0},                             {"h:0", "", 0},
      {"h:65536", "", 0},                       {"h:-1", "", 0},
      {":443", "", 0},                          {"[::1]443", "", 0},
      {"h:+", "", 0},                           {"h:000443", "h", 443},
      {"h:+0080", "h", 80},                     {"h:000", "", 0},
      {"h:++80", "", 0},                        {"h:0065536", "", 0},
  };
  for (const Case& c : cases) {
    auto a = internet_proxy_parse_authority(c.target);
    EXPECT_EQ(a ? a->host : "", c.host) << c.target;
    if (a) {
      EXPECT_EQ(a->port, c.port) << c.target;
    }
  }
}

TEST(ProxyHead, ForwardedRequestDropsProxyHeadersAndNamesTheUrlsHost) {
  auto head = *internet_proxy_parse_head(
      "GET http://site.example/a?b=1#c HTTP/1.1\r\nProxy-Authorization: Basic x\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive\r\nKeep-Alive: 5\r\nHost: other.example\r\nAccept: */*\r\n\r\n");
  auto url = proxy_parse_http_url(head.target);
  ASSERT_TRUE(url);
  EXPECT_EQ(proxy_forward_head(head, *url),
            "GET /a?b=1 HTTP/1.1\r\nHost: site.example\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  auto bare = *internet_proxy_parse_head("POST http://site.example:8080 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(proxy_forward_head(bare, *proxy_parse_http_url(bare.target)),
            "POST / HTTP/1.0\r\nHost: site.example:8080\r\nConnection: close\r\n\r\n");
  for (std::string bad : {"https://site.example/", "/index.html", "ftp://x/", "http://", "http://:80/"})
    EXPECT_FALSE(proxy_parse_http_url(bad)) << bad;
  EXPECT_FALSE(proxy_parse_http_url("http://site.example:80/")->port);
}

TEST(ProxyHead, Answers) {
  EXPECT_EQ(internet_proxy_response(403, "Forbidden", "no\n", {{"x-tovrin-refused", "a"}}),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: "
            "close\r\nx-tovrin-refused: a\r\n\r\nno\n");
  EXPECT_NE(proxy_auth_required_answer().find("\r\nProxy-Authenticate: Basic realm=\"tovrin\"\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::agent
