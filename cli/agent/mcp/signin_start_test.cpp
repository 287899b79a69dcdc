// Signing in to an MCP server against the authorization-server stand-in: the
// refusals before anything is asked, the sign-in page's address, the browser
// coming back, the kept sign-in sent as a Bearer token and renewed once when
// the server stops taking it; and the rules a sign-in's addresses follow.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <sstream>

#include "base/json.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "testing/mcp_servers.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::mcp {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(SigninAddresses, TheRules) {
  const struct {
    const char* address;
    bool allowed, redirect;
  } cases[] = {
      {"https://auth.example/authorize", true, false},
      {"http://127.0.0.1:9000/callback", true, true},
      {"http://127.3.4.5:9000/cb", true, true},
      {"http://LocalHost:9000/cb", true, true},
      {"http://[::1]:9000/cb", true, true},
      {"http://localhost/cb", true, false},        // no port of its own
      {"http://localhost:80/cb", true, false},     // the default port counts as none
      {"https://127.0.0.1:9000/cb", true, false},  // a redirect is plain http
      {"http://u:p@127.0.0.1:9000/cb", true, false},
      {"http://@127.0.0.1:9000/cb", true, false},     // an empty user name is one still
      {"http:\\\\u@127.0.0.1:9000/cb", true, false},  // backslashes read as slashes: a user name u
      {"http:/\\u:p@127.0.0.1:9000/cb", true, false},
      {"http://127.0.0.1:9000/cb#x", true, false},
      {"http://192.168.1.20:8000/v1", false, false},
      {"http://localhost.example:9000/cb", false, false},
      {"ftp://auth.example/x", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signin_address_allowed(c.address), c.allowed) << c.address;
    EXPECT_EQ(redirect_on_this_computer(c.address), c.redirect) << c.address;
  }
  EXPECT_EQ(signin_address_text("https://me:secret@auth.example/a?state=s&code_challenge=c#f"), "https://auth.example/a");
  EXPECT_EQ(signin_address_text("::"), "an address that doesn't read as one");
  EXPECT_EQ(signin_text_line(std::string(300, 'x') + "\nsecond"), std::string(200, 'x') + "…");
  EXPECT_TRUE(headers_have_authorization({{"AUTHORIZATION", "k"}}));
  EXPECT_FALSE(headers_have_authorization({{"X-Authorization", "k"}}));
}

// A store in memory, as the command program's sealed one behaves.
struct MemoryStore {
  std::mutex mutex;
  std::map<std::string, std::string> files;
  std::shared_ptr<const SigninKeeping> keeping() {
    return std::make_shared<const SigninKeeping>(SigninKeeping{
        [this](std::string_view name) -> std::optional<std::string> {
          std::lock_guard lock(mutex);
          auto it = files.find(std::string(name));
          if (it == files.end()) return std::nullopt;
          return it->second;
        },
        [this](std::string_view name, std::string_view text) -> Status {
          std::lock_guard lock(mutex);
          files[std::string(name)] = std::string(text);
          return {};
        },
        [this](std::string_view name) -> Result<bool> {
          std::lock_guard lock(mutex);
          return files.erase(std::string(name)) > 0;
        },
        "in memory",
    });
  }
};

McpServerEntry http_entry(std::string name, std::string url, bool personal = true) {
  McpServerEntry e;
  e.name = std::move(name);
  e.personal = personal;
  e.transport = HttpTransport{std::move(url), {}};
  return e;
}

TEST(SigninTarget, WhoMaySignIn) {
  McpClientSet set;
  McpServerEntry program;
  program.name = "local";
  program.personal = true;
  program.transport = StdioTransport{"server", {}, {}};
  program.oauth = McpOAuthSettings{};
  McpServerEntry keyed = http_entry("keyed", "https://k.example/mcp");
  std::get<HttpTransport>(keyed.transport).headers = {{"authorization", "Bearer mine"}};
  set.entries = {program, keyed, http_entry("theirs", "https://t.example/mcp", false),
                 http_entry("docs", "https://d.example/mcp")};
  const struct {
    const char* name;
    std::string words;
  } cases[] = {
      {"Docs", "there's no MCP server Docs; those reached over HTTP are keyed, theirs, docs"},
      {"local", "local runs on this computer, as a program; only a server reached over HTTP signs in"},
      {"keyed", "keyed sends a key of its own in its Authorization header; to sign in instead, take that header out "
                "of its setup"},
      {"theirs", "theirs is this project's, and waits for your yes on the trust screen (/trust) before it can be "
                 "used or signed in to"},
      {"docs", "there's nowhere to keep a sign-in for this task"},
  };
  for (const auto& c : cases) {
    auto got = mcp_signin_target(set, c.name);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
    EXPECT_EQ(std::get<std::string>(got), c.words);
  }
  MemoryStore store;
  set.signins = store.keeping();
  EXPECT_TRUE(std::holds_alternative<SigninTarget>(mcp_signin_target(set, "docs")));
}

// A sign-in asked for and refused still marks the server: the list then says
// it isn't signed in, where a server nobody asked about shows nothing.
TEST(SigninTarget, ARefusedSignInStillMarksTheServer) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  McpClientSet set;
  MemoryStore store;
  set.signins = store.keeping();
  set.entries = {http_entry("theirs", "https://t.example/mcp", false), http_entry("other", "https://o.example/mcp", false)};
  EXPECT_EQ(mcp_signin_status_suffix(set, set.entries[0]), "");
  auto started = (*rt)->block_on([](McpClientSet& s) -> Task<Result<std::string>> {
    auto got = co_await mcp_signin_run(s, "theirs");
    if (auto* why = std::get_if<std::string>(&got)) co_return std::string(*why);
    co_return std::string("it started");
  }(set));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, "theirs is this project's, and waits for your yes on the trust screen (/trust) before it can be "
                      "used or signed in to");
  EXPECT_EQ(mcp_signin_status_suffix(set, set.entries[0]), ", not signed in");
  EXPECT_EQ(mcp_signin_status_suffix(set, set.entries[1]), "");
}

class SigninStandIn : public ::testing::Test {
 public:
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
    set.entries.push_back(http_entry("auth", base + "/mcp"));
    set.signins = store.keeping();
  }
  std::vector<Json> logged() {
    std::vector<Json> out;
    std::istringstream lines(testing::read_file(log));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  testing::TempDir dir;
  fs::path log = dir.path() / "oauth.log";
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<testing::BackgroundChild> server;
  std::string base;
  MemoryStore store;
  McpClientSet set;
};

// The browser: the sign-in page read (its redirect not followed), then the
// address it sends the person back to.
Task<void> browse(std::string page, std::shared_ptr<http::Response> seen) {
  http::Client client(co_await boost::asio::this_coro::executor);
  http::Request r;
  r.url = page;
  r.follow_redirects = false;
  Result<http::Response> went = co_await client.fetch(std::move(r));
  if (!went) co_return;
  http::Request back;
  back.url = std::string(http::find_header(went->headers, "location").value_or(""));
  back.follow_redirects = false;
  if (Result<http::Response> came = co_await client.fetch(std::move(back))) *seen = std::move(*came);
}

TEST_F(SigninStandIn, SignInCallWithTheTokenAndRenewOnce) {
  struct Seen {
    std::string page, refused, ended, first, second;
    bool signed_in = false;
    std::shared_ptr<http::Response> browser = std::make_shared<http::Response>();
  };
  auto r = rt->block_on([](McpClientSet& s) -> Task<Result<Seen>> {
    Seen seen;
    auto started = co_await mcp_signin_run(s, "auth");
    if (auto* why = std::get_if<std::string>(&started)) {
      seen.refused = *why;
      co_return seen;
    }
    McpSigninStart& start = std::get<McpSigninStart>(started);
    seen.page = start.page;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, browse(start.page, seen.browser),
                          boost::asio::detached);
    SigninEnd end = co_await mcp_signin_flow(std::move(start), std::chrono::seconds(60), StopSignal{});
    seen.signed_in = !end.failed;
    seen.ended = end.sentence;
    ConnectOutcome connected = co_await connect_mcp_servers(s, "auth", StopSignal{});
    if (!connected.ok) seen.first = connected.text.value_or("");
    else seen.first = (co_await mcp_tool_call(s, "auth", "whoami", Json::object(), StopSignal{})).text;
    co_return seen;
  }(set));
  ASSERT_TRUE(r.has_value());
  Seen seen = std::move(*r);
  ASSERT_TRUE(seen.refused.empty()) << seen.refused;
  EXPECT_EQ(sign_in_page_param(seen.page, "code_challenge_method"), std::optional<std::string>("S256"));
  EXPECT_TRUE(sign_in_page_param(seen.page, "state"));
  EXPECT_TRUE(sign_in_page_param(seen.page, "redirect_uri").value_or("").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(seen.browser->status, 200);
  EXPECT_NE(seen.browser->body.find("You're signed in to auth. You can close this tab and go back to tovrin code."),
            std::string::npos);
  ASSERT_TRUE(seen.signed_in) << seen.ended;
  EXPECT_EQ(seen.ended, "signed in to auth: tovrin code keeps the sign-in in memory, and renews it when it runs out; "
                        "/mcp signout auth forgets it");
  EXPECT_NE(seen.first.find("signed in"), std::string::npos) << seen.first;
  EXPECT_EQ(store.files.size(), 1u);
  EXPECT_TRUE(set.signin_names->names.contains("auth"));

  // The stand-in stops taking the token: the call renews it once and goes through.
  http::Request expire;
  expire.method = "POST";
  expire.url = base + "/expire";
  auto second = rt->block_on([](McpClientSet& s, http::Request e) -> Task<Result<std::string>> {
    http::Client client(co_await boost::asio::this_coro::executor);
    (void)co_await client.fetch(std::move(e));
    co_return (co_await mcp_tool_call(s, "auth", "whoami", Json::object(), StopSignal{})).text;
  }(set, std::move(expire)));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("signed in"), std::string::npos) << *second;

  std::vector<std::string> issued;
  int refreshes = 0, bearer_posts = 0;
  for (const Json& line : logged()) {
    if (line.contains("issued")) issued.push_back(line["issued"].get<std::string>());
    if (line.value("path", "") == "/token" && line.value("body", "").find("grant_type=refresh_token") != std::string::npos)
      ++refreshes;
    if (line.value("path", "") == "/mcp" && line["authorization"].is_string() &&
        line["authorization"].get<std::string>().starts_with("Bearer "))
      ++bearer_posts;
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_GT(bearer_posts, 0);
  ASSERT_EQ(issued.size(), 2u);
  const std::string kept = store.files.begin()->second;
  EXPECT_NE(kept.find(issued[1]), std::string::npos) << "the renewed token is the one kept";
  for (const std::string& said : {seen.ended, seen.page})
    for (const std::string& token : issued) EXPECT_EQ(said.find(token), std::string::npos);

  // A kept token whose time has run out (its hour counted from long ago) is
  // renewed before it is sent: the next task's first request carries the new one.
  {
    std::lock_guard lock(store.mutex);
    Json record = Json::parse(store.files.begin()->second);
    record["credentials"]["token_received_at"] = 1000;
    store.files.begin()->second = record.dump();
  }
  const std::size_t lines_before = logged().size();
  auto third = rt->block_on([](McpClientSet& s) -> Task<Result<std::string>> {
    co_await mcp_servers_stop_all(s, {});
    ConnectOutcome connected = co_await connect_mcp_servers(s, "auth", StopSignal{});
    if (!connected.ok) co_return connected.text.value_or("");
    co_return (co_await mcp_tool_call(s, "auth", "whoami", Json::object(), StopSignal{})).text;
  }(set));
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->find("signed in"), std::string::npos) << *third;
  const std::vector<Json> later = logged();
  std::vector<std::string> renewed_to;
  std::optional<std::string> first_sent;
  for (std::size_t i = lines_before; i < later.size(); ++i) {
    if (later[i].contains("issued")) renewed_to.push_back(later[i]["issued"].get<std::string>());
    if (!first_sent && later[i].value("path", "") == "/mcp" && later[i]["authorization"].is_string())
      first_sent = later[i]["authorization"].get<std::string>();
  }
  ASSERT_EQ(renewed_to.size(), 1u);
  EXPECT_EQ(first_sent, "Bearer " + renewed_to[0]);

  // Tokens kept as another authorization server's aren't sent, nor renewed here:
  // the server asks for a sign-in again.
  {
    std::lock_guard lock(store.mutex);
    Json record = Json::parse(store.files.begin()->second);
    ASSERT_EQ(record["credentials"]["issuer"], record["metadata"]["issuer"]);
    record["credentials"]["issuer"] = "https://other.example";
    store.files.begin()->second = record.dump();
  }
  const std::size_t lines_then = logged().size();
  auto fourth = rt->block_on([](McpClientSet& s) -> Task<Result<std::string>> {
    co_await mcp_servers_stop_all(s, {});
    ConnectOutcome connected = co_await connect_mcp_servers(s, "auth", StopSignal{});
    co_return connected.text.value_or("");
  }(set));
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(*fourth, mcp_needs_signin_text("auth"));
  const std::vector<Json> after_other = logged();
  for (std::size_t i = lines_then; i < after_other.size(); ++i) {
    const Json& line = after_other[i];
    EXPECT_FALSE(line.contains("authorization") && line["authorization"].is_string()) << line.dump();
    EXPECT_NE(line.value("path", ""), "/token") << line.dump();
  }

  // Signing out forgets it.
  auto target = mcp_signin_target(set, "auth");
  ASSERT_TRUE(std::holds_alternative<SigninTarget>(target));
  const Result<bool> forgot = mcp_signin_forget(std::get<SigninTarget>(target));
  const Result<bool> again = mcp_signin_forget(std::get<SigninTarget>(target));
  ASSERT_TRUE(forgot && again);
  EXPECT_TRUE(*forgot);
  EXPECT_FALSE(*again);
}

// The sign-in against a stand-in started with `extra` arguments: the sentence
// that ended it, or "started".
std::string signin_with(SigninStandIn& f, std::vector<std::string> extra);

TEST_F(SigninStandIn, WhatTheServerSaysIsCheckedBeforeAnythingIsSent) {
  const struct {
    std::vector<std::string> extra;
    std::string said;  // the start of the sentence, or "started"
    std::string also;  // more it must hold
  } cases[] = {
      {{"--methods", "plain"},
       "auth couldn't start a sign-in: it doesn't offer PKCE (S256), which tovrin code needs to sign in safely", ""},
      {{"--registered", R"(["http://evil.example:9000/cb"])"},
       "auth couldn't start a sign-in: it registered tovrin code to come back to http://evil.example:9000/cb, which "
       "isn't this computer, so tovrin code stopped",
       ""},
      {{"--registered", R"(["https://127.0.0.1:9000/cb"])"},
       "auth couldn't start a sign-in: it registered tovrin code to come back to https://127.0.0.1:9000/cb, which",
       ""},
      {{"--registered", R"(["http://127.0.0.1:9/other"])"},
       "auth couldn't start a sign-in: it registered tovrin code to come back to http://127.0.0.1:9/other instead of "
       "http://127.0.0.1:",
       "/callback, so tovrin code stopped"},
      {{"--registered", "[5]"}, "started", ""},
      {{"--registered", "[]"}, "started", ""},
      {{"--authority", "http://192.0.2.1/tenant?key=abc"},
       "auth couldn't be asked how to sign in: it would send part of the sign-in to "
       "http://192.0.2.1/.well-known/oauth-authorization-server/tenant, which isn't https, so tovrin code didn't",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.back());
    std::filesystem::remove(log);
    const std::string said = signin_with(*this, c.extra);
    EXPECT_TRUE(said.starts_with(c.said)) << said;
    EXPECT_NE(said.find(c.also), std::string::npos) << said;
    EXPECT_EQ(said.find("key=abc"), std::string::npos) << said;
    if (c.extra.front() == "--methods") {
      for (const Json& line : logged()) EXPECT_NE(line.value("path", ""), "/register") << "nothing was registered";
    }
  }
}

std::string signin_with(SigninStandIn& f, std::vector<std::string> extra) {
  f.server.reset();
  std::vector<std::string> argv{"/usr/bin/env", "python3", (fs::path(TOVRIN_TESTING_DIR) / "oauth_stand_in.py").string(),
                                "--log", f.log.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  fs::remove(f.dir.path() / "out2");
  f.server = std::make_unique<testing::BackgroundChild>(argv, testing::hermetic_env(f.dir.path()), f.dir.path(),
                                                        f.dir.path() / "out2", f.dir.path() / "err2");
  if (!f.server->wait_for("port ")) return "the stand-in didn't start: " + f.server->err();
  const std::string out = testing::read_file(f.dir.path() / "out2");
  f.set.entries[0] = http_entry("auth", "http://127.0.0.1:" + out.substr(5, out.find('\n') - 5) + "/mcp");
  auto r = f.rt->block_on([](McpClientSet& s) -> Task<Result<std::string>> {
    auto started = co_await mcp_signin_run(s, "auth");
    if (auto* why = std::get_if<std::string>(&started)) co_return *why;
    co_return std::string("started");
  }(f.set));
  return r ? *r : r.error().text();
}

TEST(SigninHttp, RefusesOffThisComputerAndKeepsTheFirstRefusal) {
  auto made = Runtime::create();
  ASSERT_TRUE(made.has_value());
  struct Seen {
    Result<http::Response> first = fail("unset"), second = fail("unset");
    std::optional<std::string> kept;
  };
  auto r = (*made)->block_on([]() -> Task<Result<Seen>> {
    SigninHttpClient client(co_await boost::asio::this_coro::executor, std::nullopt);
    Seen seen;
    http::Request a, b;
    a.url = "http://192.0.2.1/token?code=abc";
    b.url = "ftp://192.0.2.2/other";
    seen.first = co_await client.send(std::move(a));
    seen.second = co_await client.send(std::move(b));
    seen.kept = client.refusal();
    co_return seen;
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->first || r->second);
  const std::string first = "it would send part of the sign-in to http://192.0.2.1/token, which isn't https, so tovrin "
                            "code didn't";
  EXPECT_EQ(r->first.error().text(), first);
  EXPECT_EQ(r->second.error().text(),
            "it would send part of the sign-in to ftp://192.0.2.2/other, which isn't https, so tovrin code didn't");
  EXPECT_EQ(r->kept, std::optional<std::string>(first));
}

}  // namespace
}  // namespace tovrin::agent::mcp
