// Reaching computers through the relay and by node id alone through the address lookup,
// against the stand-ins of both on loopback.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>

#include "network/net/gate.hpp"
#include "network/net/lookup.hpp"
#include "network/net/peer_client.hpp"
#include "network/net/punch.hpp"
#include "network/net/relay_client.hpp"
#include "network/net/relay_tls.hpp"
#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"

namespace tovrin::net {
namespace {

namespace asio = boost::asio;

SecretKey relay_random_key() {
  SecretKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

std::vector<std::string> relay_host_only() { return {std::string(kHostAlpn)}; }

std::shared_ptr<PeerRouter> echo_routes() {
  auto r = std::make_shared<PeerRouter>();
  r->add("POST", "/v1/echo", [](http::ServerRequest req, RemotePeer peer) -> Task<http::ServerResponse> {
    co_return http::text_response(200, node_id_hex(peer.id).substr(0, 8) + ":" + req.body);
  });
  return r;
}

// A hosting computer that notes, for each connection let in, whether it came relayed,
// and keeps a handle on it.
struct RelayHost {
  NetEndpoint endpoint;
  std::shared_ptr<std::vector<bool>> relayed = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::vector<Connection>> accepted = std::make_shared<std::vector<Connection>>();
};

Task<void> noting_accept_loop(NetEndpoint ep, ServedTable table, std::shared_ptr<std::vector<bool>> relayed,
                              std::shared_ptr<std::vector<Connection>> accepted) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.quic().accept();
    if (!c) co_return;
    relayed->push_back(c->relayed());
    accepted->push_back(*c);
    asio::co_spawn(ex, net_accept_check(std::move(*c), table), asio::detached);
  }
}

Task<Result<RelayHost>> relay_start_host(RelayMode mode, bool lookup) {
  RelayHost h;
  auto bound = co_await net_endpoint_start(relay_random_key(), relay_host_only(), mode, lookup);
  h.endpoint = TOVRIN_CO_TRY(std::move(bound));
  co_await net_endpoint_online_wait(h.endpoint);
  auto table = std::make_shared<std::vector<ServedProtocol>>();
  table->push_back(ServedProtocol{std::string(kHostAlpn), echo_routes(), nullptr});
  asio::co_spawn(co_await asio::this_coro::executor, noting_accept_loop(h.endpoint, table, h.relayed, h.accepted),
                 asio::detached);
  co_return h;
}

Task<Result<std::shared_ptr<PeerClient>>> relay_start_client(RelayMode mode, bool lookup) {
  auto bound = co_await net_endpoint_start(relay_random_key(), {}, mode, lookup);
  auto ep = TOVRIN_CO_TRY(std::move(bound));
  co_await net_endpoint_online_wait(ep);
  co_return std::make_shared<PeerClient>(std::string(kHostAlpn), EndpointSlot(ep));
}

PeerRequest echo(std::string body) {
  PeerRequest r;
  r.method = "POST";
  r.target = "/v1/echo";
  r.headers = {{"host", "tovrin-host"}};
  r.body = std::move(body);
  return r;
}

Task<Result<std::string>> relay_exchange(std::shared_ptr<PeerClient> client, EndpointAddress to, std::string body) {
  auto sent = co_await net::net_host_http_send(*client, to, echo(std::move(body)));
  if (!sent) co_return fail(net_host_error_display(sent.error()));
  co_return co_await sent->read_all();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(*Runtime::create({2, 2}));
    setenv("TOVRIN_RELAYS", relay.base_url().c_str(), 1);
    setenv("TOVRIN_ADDRESS_LOOKUP", lookup.base_url().c_str(), 1);
  }
  void TearDown() override {
    rt->shutdown();
    unsetenv("TOVRIN_RELAYS");
    unsetenv("TOVRIN_ADDRESS_LOOKUP");
  }
  testing::ScriptStandIn relay{"relay_stand_in.py"};
  testing::ScriptStandIn lookup{"lookup_stand_in.py"};
  std::unique_ptr<Runtime> rt;
};

TEST_F(RelayTest, AComputerKnownOnlyByItsRelayIsReachedThroughItWithManyExchangesOnOneConnection) {
  auto r = rt->block_on([&]() -> Task<Result<int>> {
    auto started = co_await relay_start_host(RelayMode::tovrin, false);
    RelayHost host = TOVRIN_CO_TRY(std::move(started));
    EndpointAddress full = host.endpoint.addr();
    EXPECT_EQ(full.relays, std::vector<std::string>{relay.base_url()});
    EndpointAddress by_relay;
    by_relay.id = full.id;
    by_relay.relays = full.relays;
    auto made = co_await relay_start_client(RelayMode::tovrin, false);
    auto client = TOVRIN_CO_TRY(std::move(made));
    auto first = co_await relay_exchange(client, by_relay, "hello");
    std::string first_text = TOVRIN_CO_TRY(std::move(first));
    EXPECT_EQ(first_text.substr(8), ":hello");
    auto good = std::make_shared<int>(0);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 50; ++i) {
      tasks.push_back([](std::shared_ptr<PeerClient> c, EndpointAddress to, int i, std::shared_ptr<int> good) -> Task<void> {
        // Bodies up to ~150 KB, so that packets of many streams interleave in the relay.
        std::string body = std::to_string(i) + std::string(std::size_t(i) * 3000, char('a' + i % 26));
        auto got = co_await relay_exchange(c, to, body);
        if (got && got->size() > 9 && got->substr(9) == body) ++*good;
      }(client, by_relay, i, good));
    }
    co_await join_all(std::move(tasks));
    EXPECT_EQ(*host.relayed, std::vector<bool>{true});  // one connection, and a relayed one
    co_return *good;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 50);
}

// On loopback every address answers: a connection dialled through the relay alone
// learns the host's addresses from its answer to the call and moves onto one.
TEST_F(RelayTest, AConnectionDialledThroughTheRelayMovesOntoThePathItPunchesAndStaysTheOneConnection) {
  auto r = rt->block_on([&]() -> Task<Result<int>> {
    auto started = co_await relay_start_host(RelayMode::tovrin, false);
    RelayHost host = TOVRIN_CO_TRY(std::move(started));
    EndpointAddress by_relay;
    by_relay.id = host.endpoint.node_id();
    by_relay.relays = host.endpoint.addr().relays;
    auto made = co_await relay_start_client(RelayMode::tovrin, false);
    auto client = TOVRIN_CO_TRY(std::move(made));
    auto first = co_await relay_exchange(client, by_relay, "hello");
    if (!first) co_return std::unexpected(first.error());
    auto pooled = co_await net::net_pooled_connection(*client, by_relay);
    if (!pooled) co_return fail(pooled.error().text);
    PathInfo moved = co_await pooled->path_settled();
    EXPECT_FALSE(moved.relayed);
    EXPECT_TRUE(moved.direct_after.has_value());
    // Onto one of the host's own sockets: its IPv4 one or, where the machine has
    // IPv6, its IPv6 one, whichever probe answered first.
    std::string host_sockets;
    bool onto_host = false;
    for (const UdpAddr& local : host.endpoint.local_addrs()) {
      host_sockets += " " + socket_addr_text(local);
      onto_host = onto_host || local.port() == moved.remote.port();
    }
    EXPECT_TRUE(onto_host) << socket_addr_text(moved.remote) << " is none of the host's sockets:" << host_sockets;
    EXPECT_FALSE(moved.fell_back);
    auto good = std::make_shared<int>(0);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 20; ++i) {
      tasks.push_back([](std::shared_ptr<PeerClient> c, EndpointAddress to, int i, std::shared_ptr<int> good) -> Task<void> {
        std::string body = std::to_string(i) + std::string(100'000, char('a' + i));
        auto got = co_await relay_exchange(c, to, body);
        if (got && got->size() > 9 && got->substr(9) == body) ++*good;
      }(client, by_relay, i, good));
    }
    co_await join_all(std::move(tasks));
    // One connection all along, on both sides, and the host's side moved as well.
    EXPECT_EQ(client->pooled(), 1u);
    EXPECT_EQ(*host.relayed, std::vector<bool>{true});
    if (!host.accepted->empty()) {
      EXPECT_FALSE(host.accepted->front().path().relayed);
    }
    EXPECT_FALSE(pooled->path().relayed);
    co_return *good;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 20);
}

TEST_F(RelayTest, ANodeIdAloneIsFoundThroughTheAddressLookup) {
  struct Case {
    const char* lookup_args;  // the lookup stand-in's mode
    bool must_be_relayed;
  };
  for (const Case& c : {Case{"", false}, Case{"--relay-only", true}}) {
    testing::ScriptStandIn lookup_here("lookup_stand_in.py",
                                       *c.lookup_args ? std::vector<std::string>{c.lookup_args}
                                                      : std::vector<std::string>{});
    setenv("TOVRIN_ADDRESS_LOOKUP", lookup_here.base_url().c_str(), 1);
    auto r = rt->block_on([&]() -> Task<Result<std::string>> {
      auto started = co_await relay_start_host(RelayMode::tovrin, true);
      RelayHost host = TOVRIN_CO_TRY(std::move(started));
      // The address published once the relay welcomed the host names the relay.
      http::Client http(co_await asio::this_coro::executor);
      std::optional<EndpointAddress> seen;
      for (int i = 0; i < 200; ++i) {
        auto found = co_await lookup_find(http, host.endpoint.node_id());
        if (found) seen = *found;
        if (seen && !seen->relays.empty()) break;
        co_await sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(seen && seen->relays == std::vector<std::string>{relay.base_url()});
      auto made = co_await relay_start_client(RelayMode::tovrin, true);
      auto client = TOVRIN_CO_TRY(std::move(made));
      EndpointAddress only_id;
      only_id.id = host.endpoint.node_id();
      auto got = co_await relay_exchange(client, only_id, "found");
      if (c.must_be_relayed) {
        EXPECT_EQ(*host.relayed, std::vector<bool>{true});
      }
      co_return got;
    }());
    ASSERT_TRUE(r) << c.lookup_args << ": " << r.error().text();
    EXPECT_EQ(r->substr(8), ":found");
  }
}

TEST_F(RelayTest, FailuresOnTheWayAreReportedAsUnreachable) {
  struct Case {
    const char* what;
    RelayMode caller_relays;
    std::function<EndpointAddress(std::string relay_url)> to;
    std::string words;
  };
  auto id_of_nobody = [] { return node_id_of(relay_random_key()); };
  std::string dead_relay = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  std::vector<Case> cases = {
      {"a relay that is not there", RelayMode::tovrin,
       [&](std::string) { return EndpointAddress{id_of_nobody(), {dead_relay}, {}}; },
       "host unreachable: connecting to the relay: Connection refused"},
      {"a computer the relay doesn't know", RelayMode::tovrin,
       [&](std::string url) { return EndpointAddress{id_of_nobody(), {url}, {}}; },
       "host unreachable: connection timed out"},
      {"relays off here", RelayMode::off,
       [&](std::string url) { return EndpointAddress{id_of_nobody(), {url}, {}}; },
       "host unreachable: that computer can only be reached through a relay, and relays are off here"},
      {"a node id the lookup doesn't know", RelayMode::tovrin,
       [&](std::string) { return EndpointAddress{id_of_nobody(), {}, {}}; },
       "host unreachable: the address lookup knows no computer with that id"},
  };
  for (const auto& c : cases) {
    auto r = rt->block_on([&]() -> Task<Result<std::string>> {
      auto made = co_await relay_start_client(c.caller_relays, c.caller_relays != RelayMode::off);
      auto client = TOVRIN_CO_TRY(std::move(made));
      client->connect_timeout = std::chrono::milliseconds(1500);  // the test does not wait 10 s
      auto got = co_await relay_exchange(client, c.to(relay.base_url()), "anyone?");
      if (got) co_return fail("answered");
      co_return got.error().text();
    }());
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, c.words) << c.what;
  }
}

// A test authority and a relay stand-in speaking TLS with a certificate it signed.
struct TlsRelay {
  testing::TempDir dir;
  std::unique_ptr<testing::ScriptStandIn> relay;
  explicit TlsRelay(std::vector<std::string> names) {
    testing::RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/test_ca.py", dir.path().string()};
    o.args.insert(o.args.end(), names.begin(), names.end());
    o.env = {{"PATH", "/usr/bin:/bin"}};
    auto made = testing::run("/usr/bin/python3", o);
    if (made.status != 0) throw std::runtime_error("test_ca.py: " + made.err);
    relay = std::make_unique<testing::ScriptStandIn>(
        "relay_stand_in.py",
        std::vector<std::string>{"--tls", (dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()});
  }
  std::string ca() const { return (dir.path() / "ca.pem").string(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(relay->port()); }
};

TEST_F(RelayTest, AnHttpsRelayIsReachedOnlyWithACertificateForItsHostFromATrustedAuthority) {
  TlsRelay for_address({"127.0.0.1", "localhost"});
  TlsRelay for_another_name({"relay.test"});
  struct Case {
    const char* what;
    std::string url;
    std::string extra_ca;  // empty: only the system's authorities
    std::string words;     // empty: welcomed
  };
  std::vector<Case> cases = {
      {"trusted, for the address", for_address.url(), for_address.ca(), ""},
      {"an authority the system doesn't know", for_address.url(), "", "the relay's certificate can't be trusted"},
      {"a certificate for another name", for_another_name.url(), for_another_name.ca(),
       "the relay's certificate can't be trusted"},
      // It waits for a request it never gets: the greeting's limit ends the wait.
      {"a relay speaking no TLS", "https://127.0.0.1:" + std::to_string(relay.port()), for_address.ca(),
       "the relay did not answer in time"},
  };
  for (const auto& c : cases) {
    if (c.extra_ca.empty()) unsetenv(kExtraCaVariable);
    else setenv(kExtraCaVariable, c.extra_ca.c_str(), 1);
    auto r = rt->block_on([&]() -> Task<Result<std::string>> {
      auto client = RelayClient::start(co_await asio::this_coro::executor, c.url, relay_random_key(),
                                       [](std::shared_ptr<RelayPath>, const NodeId&, std::string) {});
      Status ready = co_await client->ready();
      std::string observed = client->observed().value_or("");
      client->close();
      if (!ready) co_return ready.error().text();
      co_return "welcomed as " + observed;
    }());
    ASSERT_TRUE(r) << c.what;
    if (c.words.empty()) {
      EXPECT_TRUE(r->starts_with("welcomed as 127.0.0.1:")) << c.what << ": " << *r;
    } else {
      EXPECT_TRUE(r->starts_with(c.words)) << c.what << ": " << *r;
    }
  }
  unsetenv(kExtraCaVariable);
}

TEST_F(RelayTest, TwoComputersTalkThroughAnHttpsRelay) {
  TlsRelay tls({"127.0.0.1"});
  setenv("TOVRIN_RELAYS", tls.url().c_str(), 1);
  setenv(kExtraCaVariable, tls.ca().c_str(), 1);
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    auto started = co_await relay_start_host(RelayMode::tovrin, false);
    RelayHost host = TOVRIN_CO_TRY(std::move(started));
    EndpointAddress by_relay;
    by_relay.id = host.endpoint.node_id();
    by_relay.relays = host.endpoint.addr().relays;
    EXPECT_EQ(by_relay.relays, std::vector<std::string>{tls.url()});
    auto made = co_await relay_start_client(RelayMode::tovrin, false);
    auto client = TOVRIN_CO_TRY(std::move(made));
    // Large enough that records and packets split differently.
    auto got = co_await relay_exchange(client, by_relay, std::string(200'000, 'x'));
    EXPECT_EQ(*host.relayed, std::vector<bool>{true});
    co_return got;
  }());
  unsetenv(kExtraCaVariable);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->substr(8), ":" + std::string(200'000, 'x'));
}

TEST(RelayTargetTest, RelayAddressesAreReadIntoHostPortAndPath) {
  struct Case {
    std::string url;
    std::string host, port, path;
    bool tls;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:4000", "127.0.0.1", "4000", "/relay", false},
           {"https://relay.example.net/", "relay.example.net", "443", "/relay", true},
           {"http://[::1]:81/base/?x=1", "::1", "81", "/base/relay", false},
           {"http://user@example.net/r#frag", "example.net", "80", "/r/relay", false},
           // A colon with nothing after it keeps the scheme's port.
           {"https://relay.example.net:/", "relay.example.net", "443", "/relay", true},
           {"http://[::1]:", "::1", "80", "/relay", false},
       }) {
    auto t = relay_target_parse(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().text();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
  }
  for (std::string bad : {"relay.example.net", "http://:80", "http://host:99999", "http://[::1", "http://host:x"}) {
    EXPECT_FALSE(relay_target_parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovrin::net
