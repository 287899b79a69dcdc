// OAuth with PKCE against the authorization-server stand-in: discovery through
// the protected resource, registration, the sign-in page's address and its
// redirect (never followed), the code exchange with the verifier, renewal,
// and the refusals; PKCE checked against RFC 7636's own example.
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/oauth.hpp"
#include "testing/mcp_servers.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::mcp {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(OAuthWords, PkceAndTheFormsOfAnAddress) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const PkcePair a = pkce_s256_new(), b = pkce_s256_new();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, pkce_s256_challenge(a.verifier));
  EXPECT_EQ(form_encode({{"redirect_uri", "http://127.0.0.1:5/cb"}, {"scope", "a b"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&scope=a%20b");
  const auto pairs = form_decode("code=a%2Fb&state=x+y&&empty=&bad=%zz&code=second");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", "a/b"}));
  EXPECT_EQ(pairs[1].second, "x y");
  EXPECT_EQ(pairs[2].second, "");
  EXPECT_EQ(pairs[3].second, "%zz");
  EXPECT_EQ(sign_in_page_param("https://h/a?code=first&code=second#code=x", "code"), std::optional<std::string>("first"));
  EXPECT_FALSE(sign_in_page_param("https://h/a", "code"));
  OAuthServerMetadata m;
  m.authorization_endpoint = "https://h/authorize";
  const std::string address = oauth_authorize_address(m, "c1", "http://127.0.0.1:9/callback", "CH", "ST", {"read", "write"});
  EXPECT_EQ(sign_in_page_param(address, "code_challenge_method"), std::optional<std::string>("S256"));
  EXPECT_EQ(sign_in_page_param(address, "redirect_uri"), std::optional<std::string>("http://127.0.0.1:9/callback"));
  EXPECT_EQ(sign_in_page_param(address, "state"), std::optional<std::string>("ST"));
  EXPECT_EQ(sign_in_page_param(address, "scope"), std::optional<std::string>("read write"));
}

class OAuthStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made.has_value());
    rt = std::move(*made);
    server = std::make_unique<testing::BackgroundChild>(
        std::vector<std::string>{"/usr/bin/env", "python3", (fs::path(TOVRIN_TESTING_DIR) / "oauth_stand_in.py").string(),
                                 "--log", log.string()},
        testing::hermetic_env(dir.path()), dir.path(), dir.path() / "out", dir.path() / "err");
    ASSERT_TRUE(server->wait_for("port ")) << server->err();
    base = "http://127.0.0.1:" + server->out().substr(5, server->out().find('\n') - 5);
  }
  template <class T>
  T on_runtime(std::function<Task<T>(SigninHttpClient&)> work) {
    auto r = rt->block_on([](std::function<Task<T>(SigninHttpClient&)> w) -> Task<Result<T>> {
      SigninHttpClient client(co_await boost::asio::this_coro::executor, std::nullopt);
      co_return co_await w(client);
    }(std::move(work)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  testing::TempDir dir;
  fs::path log = dir.path() / "oauth.log";
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<testing::BackgroundChild> server;
  std::string base;
};

TEST_F(OAuthStandIn, ASignInFromDiscoveryToRenewal) {
  const std::string redirect = "http://127.0.0.1:5555/callback";
  struct Seen {
    Result<std::optional<OAuthServerMetadata>> metadata = fail("not asked");
    Result<std::string> client = fail("not asked");
    std::string address;
    int status = 0;
    std::string location;
    Result<McpTokenResponse> tokens = fail("not asked"), wrong = fail("not asked"), renewed = fail("not asked"),
                        again = fail("not asked");
  };
  const std::string server_url = base + "/mcp";
  Seen seen = on_runtime<Seen>([&](SigninHttpClient& client) -> Task<Seen> {
    Seen s;
    s.metadata = co_await oauth_discover(client, server_url);
    if (!s.metadata || !*s.metadata) co_return s;
    const OAuthServerMetadata m = **s.metadata;
    std::string name = "tovrin code";
    s.client = co_await oauth_register(client, m, redirect, std::move(name), {});
    if (!s.client) co_return s;
    const PkcePair pkce = pkce_s256_new();
    const std::string state = oauth_random_text();
    const std::vector<std::string> no_scopes;
    s.address = oauth_authorize_address(m, *s.client, redirect, pkce.challenge, state, no_scopes);
    http::Request page;
    page.url = s.address;
    page.follow_redirects = false;
    Result<http::Response> went = co_await client.send(std::move(page));
    if (!went) co_return s;
    s.status = went->status;
    s.location = std::string(http::find_header(went->headers, "location").value_or(""));
    const std::string code = sign_in_page_param(s.location, "code").value_or("");
    if (sign_in_page_param(s.location, "state") != state) co_return s;
    s.wrong = co_await oauth_code_exchange(client, m, *s.client, code, oauth_random_text(), redirect, 1000);
    // A code is good once, so a fresh sign-in gives the one to exchange rightly.
    http::Request page2;
    page2.url = s.address;
    page2.follow_redirects = false;
    Result<http::Response> again = co_await client.send(std::move(page2));
    const std::string code2 = again ? sign_in_page_param(
                                          std::string(http::find_header(again->headers, "location").value_or("")), "code")
                                          .value_or("")
                                    : std::string();
    s.tokens = co_await oauth_code_exchange(client, m, *s.client, code2, pkce.verifier, redirect, 1000);
    if (!s.tokens || !s.tokens->refresh_token) co_return s;
    const std::string refresh = *s.tokens->refresh_token;
    s.renewed = co_await oauth_refresh(client, m, *s.client, refresh, 2000);
    s.again = co_await oauth_refresh(client, m, *s.client, refresh, 3000);
    co_return s;
  });
  ASSERT_TRUE(seen.metadata && *seen.metadata) << (seen.metadata ? "none" : seen.metadata.error().text());
  EXPECT_EQ((*seen.metadata)->token_endpoint, base + "/token");
  ASSERT_TRUE(seen.client) << seen.client.error().text();
  EXPECT_EQ(sign_in_page_param(seen.address, "code_challenge_method"), std::optional<std::string>("S256"));
  EXPECT_EQ(seen.status, 302) << "the sign-in page's redirect is read, not followed";
  EXPECT_TRUE(seen.location.starts_with(redirect + "?code=")) << seen.location;
  ASSERT_FALSE(seen.wrong);
  EXPECT_EQ(seen.wrong.error().text(), "the sign-in exchange said invalid_grant") << "a verifier not the page's is refused";
  ASSERT_TRUE(seen.tokens) << seen.tokens.error().text();
  EXPECT_EQ(seen.tokens->expires_at_ms, std::optional<std::int64_t>(1000 + 3600 * 1000));
  ASSERT_TRUE(seen.renewed) << seen.renewed.error().text();
  EXPECT_NE(seen.renewed->access_token, seen.tokens->access_token);
  EXPECT_NE(seen.renewed->refresh_token, seen.tokens->refresh_token);
  ASSERT_FALSE(seen.again) << "a refresh token is good once";
  // What the stand-in issued appears in no error.
  std::istringstream lines(testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const Json entry = Json::parse(line);
    if (!entry.contains("issued")) continue;
    for (const std::string& said : {seen.wrong.error().text(), seen.again.error().text()}) {
      EXPECT_EQ(said.find(entry["issued"].get<std::string>()), std::string::npos);
      EXPECT_EQ(said.find(entry["refresh"].get<std::string>()), std::string::npos);
    }
  }
}

TEST_F(OAuthStandIn, AServerThatWantsASignInSaysHowAndIsNotAskedAgain) {
  McpClientSet set;
  McpServerEntry e;
  e.name = "auth";
  e.personal = true;
  e.transport = HttpTransport{base + "/mcp", {}};
  set.entries.push_back(e);
  auto connect = [&] {
    auto r = rt->block_on([](McpClientSet& s) -> Task<Result<ConnectOutcome>> {
      std::string name = "auth";
      co_return co_await connect_mcp_servers(s, std::move(name), StopSignal{});
    }(set));
    return r ? *r : ConnectOutcome{};
  };
  const std::string words = "the MCP server auth wants you signed in first: /mcp signin auth opens your browser to sign in";
  EXPECT_EQ(connect().text, words);
  EXPECT_EQ(connect().text, words) << "the failure is kept for the task";
  std::size_t posts = 0;
  std::istringstream lines(testing::read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (Json::parse(line).value("path", "") == "/mcp") ++posts;
  EXPECT_EQ(posts, 1u);
}

TEST_F(OAuthStandIn, WithoutARegistrationPlaceThereIsNoClient) {
  OAuthServerMetadata no_registration;
  auto refused = on_runtime<Result<std::string>>([&](SigninHttpClient& client) {
    return oauth_register(client, no_registration, "http://127.0.0.1:1/callback", "tovrin code", {});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "it takes no registration, and no client id is set up for it");
  EXPECT_FALSE(fs::exists(log)) << "nothing was asked of the server";
}

}  // namespace
}  // namespace tovrin::agent::mcp
