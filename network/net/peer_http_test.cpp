// HTTP between two endpoints: the gate's refusals, pooled connections, streamed
// answers, and a computer that never answers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "network/net/gate.hpp"
#include "network/net/peer_client.hpp"
#include "testing/run.hpp"

namespace tovrin::net {
namespace {

namespace asio = boost::asio;

SecretKey random_key() {
  SecretKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

// Outside the coroutines: g++ 12 fails on braced lists of arrays inside them.
std::vector<NodeId> only(const SecretKey& key) {
  std::vector<NodeId> ids;
  ids.push_back(node_id_of(key));
  return ids;
}

std::vector<std::string> host_only() { return {std::string(kHostAlpn)}; }
std::vector<std::string> host_and_grove() { return {std::string(kHostAlpn), std::string(kGroveAlpn)}; }

std::shared_ptr<SecretKey> key_ptr(const SecretKey& key) { return std::make_shared<SecretKey>(key); }

std::shared_ptr<PeerRouter> host_routes() {
  auto r = std::make_shared<PeerRouter>();
  r->add("GET", "/v1/models", [](http::ServerRequest, RemotePeer peer) -> Task<http::ServerResponse> {
    co_return http::text_response(200, "models for " + node_id_hex(peer.id));
  });
  r->add("POST", "/v1/echo", [](http::ServerRequest req, RemotePeer) -> Task<http::ServerResponse> {
    co_return http::text_response(200, req.body);
  });
  r->add("GET", "/v1/stream", [](http::ServerRequest, RemotePeer) -> Task<http::ServerResponse> {
    co_return http::sse_response([](http::StreamWriter& w) -> Task<void> {
      for (int i = 0; i < 3; ++i) co_await w.data("part " + std::to_string(i));
    });
  });
  return r;
}

// A hosting computer: endpoint, allowlist and the accept loop, counting connections.
struct Host {
  NetEndpoint endpoint;
  std::shared_ptr<Allowlist> allowlist = std::make_shared<Allowlist>();
  std::shared_ptr<int> connections = std::make_shared<int>(0);
  EndpointAddress addr() const {
    EndpointAddress a;
    a.id = endpoint.node_id();
    a.direct = {UdpAddr(asio::ip::make_address("127.0.0.1"), endpoint.local_addrs().front().port())};
    return a;
  }
};

Task<void> counting_accept_loop(NetEndpoint ep, ServedTable table, std::shared_ptr<int> count) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.quic().accept();
    if (!c) co_return;
    ++*count;
    asio::co_spawn(ex, net_accept_check(std::move(*c), table), asio::detached);
  }
}

Task<Result<Host>> start_host(std::vector<std::string> alpns, std::uint64_t body_limit = 64ull << 20) {
  Host h;
  auto bound = co_await net_endpoint_start(random_key(), alpns, RelayMode::off, false);
  h.endpoint = TOVRIN_CO_TRY(std::move(bound));
  auto table = std::make_shared<std::vector<ServedProtocol>>();
  table->push_back(ServedProtocol{std::string(kHostAlpn), host_routes(), h.allowlist, body_limit});
  asio::co_spawn(co_await asio::this_coro::executor, counting_accept_loop(h.endpoint, table, h.connections),
                 asio::detached);
  co_return h;
}

Task<Result<std::shared_ptr<PeerClient>>> start_client(std::shared_ptr<SecretKey> key, std::string alpn) {
  auto bound = co_await net_endpoint_start(*key, {}, RelayMode::off, false);
  auto ep = TOVRIN_CO_TRY(std::move(bound));
  co_return std::make_shared<PeerClient>(std::move(alpn), EndpointSlot(ep));
}

PeerRequest get(std::string target) {
  PeerRequest r;
  r.target = std::move(target);
  r.headers = {{"host", "tovrin-host"}};
  return r;
}

class PeerHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(PeerHttpTest, AMemberIsAnsweredAndKnownByItsNodeId) {
  SecretKey member = random_key();
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto started = co_await start_host(host_only());
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    EndpointAddress host_addr = host.addr();
    host.allowlist->replace(only(member));
    auto made = co_await start_client(key_ptr(member), std::string(kHostAlpn));
    auto client = TOVRIN_CO_TRY(std::move(made));
    auto sent = co_await net::net_host_http_send(*client, host_addr, get("/v1/models"));
    if (!sent) co_return fail(net_host_error_display(sent.error()));
    EXPECT_EQ(sent->status(), 200);
    auto body = co_await sent->read_all();
    co_return body;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "models for " + node_id_hex(node_id_of(member)));
}

TEST_F(PeerHttpTest, ABodyPastTheProtocolsLimitIsRefusedFromItsHeadAndTheNextRequestIsAnswered) {
  SecretKey member = random_key();
  // What each size got: "STATUS BODY", or "unsent" when the host ended the stream
  // while the body was still being written (it refuses from the head, unread).
  struct Sent {
    std::size_t size;
    std::string expected;
  };
  const std::vector<Sent> cases = {{1024, "200 " + std::string(1024, 'x')},
                                   {1025, "413 too large\n"},
                                   {8u << 20, "413 too large\n|unsent"},
                                   {10, "200 xxxxxxxxxx"}};
  auto r = rt->block_on([&]() -> Task<Result<std::vector<std::string>>> {
    auto started = co_await start_host(host_only(), 1024);
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    EndpointAddress host_addr = host.addr();
    host.allowlist->replace(only(member));
    auto made = co_await start_client(key_ptr(member), std::string(kHostAlpn));
    auto client = TOVRIN_CO_TRY(std::move(made));
    std::vector<std::string> got;
    for (const auto& c : cases) {
      PeerRequest post = get("/v1/echo");
      post.method = "POST";
      post.body.assign(c.size, 'x');
      auto sent = co_await net::net_host_http_send(*client, host_addr, std::move(post));
      if (!sent) {
        got.push_back("unsent");
        continue;
      }
      const int status = sent->status();
      auto body = co_await sent->read_all();
      got.push_back(std::to_string(status) + " " + (body ? *body : "read failed: " + body.error().text()));
    }
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bool matched = false;
    for (std::size_t from = 0; from <= cases[i].expected.size();) {
      const std::size_t bar = std::min(cases[i].expected.find('|', from), cases[i].expected.size());
      matched = matched || (*r)[i] == cases[i].expected.substr(from, bar - from);
      from = bar + 1;
    }
    EXPECT_TRUE(matched) << cases[i].size << ": " << (*r)[i].substr(0, 80);
  }
}

TEST_F(PeerHttpTest, TheGateRefusesStrangersAndUnknownProtocols) {
  struct Case {
    std::string alpn;
    bool listed;
    std::string words;
  };
  std::vector<Case> cases = {
      {std::string(kHostAlpn), false, "not on this host's allowlist"},
      {std::string(kGroveAlpn), true, "unknown protocol"},
  };
  for (const auto& c : cases) {
    SecretKey stranger = random_key();
    auto r = rt->block_on([&]() -> Task<Result<std::string>> {
      // The endpoint takes both protocols; the table serves only the host's.
      auto started = co_await start_host(host_and_grove());
      if (!started) co_return std::unexpected(started.error());
      Host host = std::move(*started);
      EndpointAddress host_addr = host.addr();
      if (c.listed) host.allowlist->replace(only(stranger));
      auto made = co_await start_client(key_ptr(stranger), c.alpn);
      auto client = TOVRIN_CO_TRY(std::move(made));
      auto sent = co_await net::net_host_http_send(*client, host_addr, get("/v1/models"));
      if (sent) co_return fail("answered " + std::to_string(sent->status()));
      co_return net_host_error_display(sent.error());
    }());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->find("(403: " + c.words + ")"), std::string::npos) << *r;
  }
}

TEST_F(PeerHttpTest, FiftyExchangesAtOnceShareOnePooledConnection) {
  SecretKey member = random_key();
  auto r = rt->block_on([&]() -> Task<Result<int>> {
    auto started = co_await start_host(host_only());
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    EndpointAddress host_addr = host.addr();
    host.allowlist->replace(only(member));
    auto made = co_await start_client(key_ptr(member), std::string(kHostAlpn));
    auto client = TOVRIN_CO_TRY(std::move(made));
    // One exchange first so that the pool holds the connection the others share.
    auto first = co_await net::net_host_http_send(*client, host_addr, get("/v1/models"));
    EXPECT_TRUE(first);
    auto good = std::make_shared<int>(0);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 50; ++i) {
      tasks.push_back([](std::shared_ptr<PeerClient> c, EndpointAddress to, int i, std::shared_ptr<int> good) -> Task<void> {
        PeerRequest req;
        req.method = "POST";
        req.target = "/v1/echo";
        req.body = "body " + std::to_string(i) + std::string(std::size_t(i * 300), 'x');
        auto sent = co_await net::net_host_http_send(*c, to, req);
        if (!sent) co_return;
        auto body = co_await sent->read_all();
        if (body && *body == req.body) ++*good;
      }(client, host.addr(), i, good));
    }
    co_await join_all(std::move(tasks));
    EXPECT_EQ(*host.connections, 1);
    EXPECT_EQ(client->pooled(), 1u);
    co_return *good;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 50);
}

TEST_F(PeerHttpTest, AStreamedAnswerArrivesInPieces) {
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto started = co_await start_host(host_only());
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    EndpointAddress host_addr = host.addr();
    SecretKey member = random_key();
    host.allowlist->replace(only(member));
    auto made = co_await start_client(key_ptr(member), std::string(kHostAlpn));
    auto client = TOVRIN_CO_TRY(std::move(made));
    auto sent = co_await net::net_host_http_send(*client, host_addr, get("/v1/stream"));
    if (!sent) co_return fail(net_host_error_display(sent.error()));
    EXPECT_EQ(http::find_header(sent->headers(), "content-type").value_or(""), "text/event-stream");
    co_return co_await sent->read_all();
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "data: part 0\n\ndata: part 1\n\ndata: part 2\n\n");
}

TEST_F(PeerHttpTest, AMemberDroppedFromTheListIsCutOffAtItsNextStream) {
  SecretKey member = random_key();
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto started = co_await start_host(host_only());
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    EndpointAddress host_addr = host.addr();
    host.allowlist->replace(only(member));
    auto made = co_await start_client(key_ptr(member), std::string(kHostAlpn));
    auto client = TOVRIN_CO_TRY(std::move(made));
    auto first = co_await net::net_host_http_send(*client, host_addr, get("/v1/models"));
    EXPECT_TRUE(first);
    host.allowlist->replace(std::vector<NodeId>());
    auto second = co_await net::net_host_http_send(*client, host_addr, get("/v1/models"));
    if (second) co_return fail("answered after removal");
    EXPECT_EQ(client->pooled(), 0u);  // a failed send forgets the connection
    co_return net_host_error_display(second.error());
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find("not on this host's allowlist"), std::string::npos) << *r;
}

TEST_F(PeerHttpTest, AComputerThatNeverAnswersIsUnreachableWhenTheDialRunsOut) {
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto made = co_await start_client(key_ptr(random_key()), std::string(kHostAlpn));
    auto client = TOVRIN_CO_TRY(std::move(made));
    EXPECT_EQ(client->connect_timeout, std::chrono::seconds(10));
    client->connect_timeout = std::chrono::milliseconds(300);  // the test does not wait 10 s
    EndpointAddress nobody;
    nobody.id = node_id_of(random_key());
    nobody.direct = {UdpAddr(asio::ip::make_address("127.0.0.1"), testing::closed_port())};
    auto sent = co_await net::net_host_http_send(*client, nobody, get("/v1/models"));
    if (sent) co_return fail("answered");
    co_return net_host_error_display(sent.error());
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "host unreachable: connection timed out");
}

// Only the dial's limit running out is "connection timed out": a dial that
// fails sooner keeps the transport's words, also when they say it timed out.
TEST_F(PeerHttpTest, OnlyTheDialsOwnLimitIsConnectionTimedOut) {
  struct Case {
    const char* what;
    std::function<Task<Result<Connection>>()> dial;
    std::string reason;
  };
  const Error relay_timed_out = Error::from_errno(ETIMEDOUT).context("connecting to the relay");
  const std::vector<Case> cases = {
      {"a failure that says it timed out",
       [&]() -> Task<Result<Connection>> { co_return std::unexpected(relay_timed_out); }, relay_timed_out.text()},
      {"another failure", []() -> Task<Result<Connection>> { co_return fail("no answer to the handshake"); },
       "no answer to the handshake"},
      {"a dial that never ends",
       []() -> Task<Result<Connection>> {
         StopSignal never;
         (void)co_await never.wait();
         co_return fail("ended");
       },
       "connection timed out"},
  };
  for (const auto& c : cases) {
    // The failures that come at once never meet the limit; the dial that never ends meets it.
    const auto limit = c.reason == "connection timed out" ? std::chrono::milliseconds(200) : std::chrono::seconds(60);
    auto r = rt->block_on([&]() -> Task<Result<std::string>> {
      auto dialled = co_await net_dial_within(c.dial(), limit);
      if (dialled) co_return fail("dialled");
      co_return net_host_error_display(dialled.error());
    }());
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, "host unreachable: " + c.reason) << c.what;
  }
  EXPECT_NE(relay_timed_out.text(), "connection timed out");
}

TEST_F(PeerHttpTest, PathsThatAnswerTogetherStillGiveOneWorkingConnection) {
  // 127.0.0.1 and [::1] finish their handshakes at nearly the same moment; the race
  // between them must neither fail nor crash, round after round.
  SecretKey member = random_key();
  auto r = rt->block_on([&]() -> Task<Result<int>> {
    auto started = co_await start_host(host_only());
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    host.allowlist->replace(only(member));
    EndpointAddress both = host.addr();
    for (const auto& local : host.endpoint.local_addrs())
      if (local.address().is_v6()) both.direct.emplace_back(asio::ip::make_address("::1"), local.port());
    if (both.direct.size() < 2) co_return -1;
    int answered = 0;
    for (int round = 0; round < 20; ++round) {
      auto made = co_await start_client(key_ptr(member), std::string(kHostAlpn));
      auto client = TOVRIN_CO_TRY(std::move(made));
      auto sent = co_await net::net_host_http_send(*client, both, get("/v1/models"));
      if (sent && sent->status() == 200) ++answered;
    }
    co_return answered;
  }());
  ASSERT_TRUE(r) << r.error().text();
  if (*r == -1) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(*r, 20);
}

TEST_F(PeerHttpTest, AReplacedEndpointEmptiesThePool) {
  SecretKey member = random_key();
  auto r = rt->block_on([&]() -> Task<Result<std::size_t>> {
    auto started = co_await start_host(host_only());
    if (!started) co_return std::unexpected(started.error());
    Host host = std::move(*started);
    EndpointAddress host_addr = host.addr();
    host.allowlist->replace(only(member));
    auto first_bound = co_await net_endpoint_start(member, {}, RelayMode::off, false);
    auto first_ep = TOVRIN_CO_TRY(std::move(first_bound));
    EndpointSlot slot(first_ep);
    PeerClient client(std::string(kHostAlpn), slot);
    auto sent = co_await net::net_host_http_send(client, host_addr, get("/v1/models"));
    EXPECT_TRUE(sent);
    EXPECT_EQ(client.pooled(), 1u);
    auto again = co_await net_endpoint_start(member, {}, RelayMode::off, false);
    slot.set(TOVRIN_CO_TRY(std::move(again)));
    NetEndpoint now = net::net_current_endpoint(client);
    EXPECT_FALSE(now.same_as(first_ep));
    co_return client.pooled();
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 0u);
}

}  // namespace
}  // namespace tovrin::net
