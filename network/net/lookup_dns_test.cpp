// The address lookup's DNS zone: reading resolvers' answers, and finding a computer by its
// node id alone through the lookup stand-in's DNS side.
#include <gtest/gtest.h>
#include <sodium.h>

#include "network/net/lookup_dns.hpp"
#include "network/net/peer_client.hpp"
#include "network/net/gate.hpp"
#include "network/net/lookup.hpp"

#include <boost/asio/this_coro.hpp>
#include "testing/script_stand_in.hpp"

namespace tovrin::net {
namespace {

std::string u16(std::uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }

// An answer to query 0x1234 for "a.b" holding `rdatas` as TXT records (their raw data).
std::string answer(std::vector<std::string> rdatas, std::uint16_t flags = 0x8180, std::uint16_t id = 0x1234) {
  std::string m = u16(id) + u16(flags) + u16(1) + u16(std::uint16_t(rdatas.size())) + u16(0) + u16(0);
  m += std::string("\1a\1b\0", 5) + u16(16) + u16(1);
  for (const auto& r : rdatas) m += u16(0xc00c) + u16(16) + u16(1) + std::string(4, '\0') + u16(std::uint16_t(r.size())) + r;
  return m;
}

TEST(LookupDnsTest, AnswersAreReadIntoTheirTextsAndBrokenOnesRefused) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::vector<std::string>> texts;  // nullopt: an error
  };
  std::string two_strings = std::string("\3rel") + "\6ay=x:1";
  std::vector<Case> cases = {
      {"two records, one in two strings", answer({"\7addr=ab", two_strings}), std::vector<std::string>{"addr=ab", "relay=x:1"}},
      {"no such name", answer({}, 0x8183), std::vector<std::string>{}},
      {"a server failure", answer({}, 0x8182), std::nullopt},
      {"another query's answer", answer({"\1x"}, 0x8180, 0x4321), std::nullopt},
      {"a query, not an answer", answer({"\1x"}, 0x0100), std::nullopt},
      {"cut inside a record", answer({"\7addr=ab"}).substr(0, 40), std::nullopt},
      {"a string longer than its record", answer({"\11addr"}), std::nullopt},
      {"a header only", answer({}).substr(0, 6), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dns_txt_answer(c.message, 0x1234);
    if (!c.texts) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, *c.texts) << c.what;
  }
}

TEST(LookupDnsTest, TheNameHoldsTheIdInOneLabelAndRecordsGiveTheAddress) {
  NodeId id{};
  id.fill(0xff);
  std::string name = lookup_dns_name(id, "lookup.example");
  EXPECT_EQ(name, "_tovrin." + std::string(51, '7') + "q.lookup.example");
  std::string query = dns_txt_query(name, 7);
  EXPECT_EQ(query.substr(12, 9), std::string("\7_tovrin\64", 9));
  EndpointAddress addr = lookup_dns_records(id, {"relay=https://relay.example", "addr=10.0.0.1:7", "addr=nonsense", "x=1"});
  EXPECT_EQ(addr.relays, std::vector<std::string>{"https://relay.example"});
  ASSERT_EQ(addr.direct.size(), 1u);
  EXPECT_EQ(addr.direct[0].port(), 7);
}

// The zone is the service's host name, whatever else its address holds; a long address
// (no short-string storage) shows a zone read from freed memory under ASan.
TEST(LookupDnsTest, TheZoneIsTheServicesHostName) {
  struct Case {
    const char* service;
    const char* zone;
  };
  const Case cases[] = {
      {"https://lookup.example.net", "lookup.example.net"},
      {"http://localhost:41251", "localhost"},
      {"https://someone:secret@a-rather-long-lookup-host.example.org:8443/v1/base?x=1#y",
       "a-rather-long-lookup-host.example.org"},
      {"http://[2001:db8::1]:8000/", "2001:db8::1"},
      {"http://127.0.0.1:9", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    setenv("TOVRIN_ADDRESS_LOOKUP", c.service, 1);
    EXPECT_EQ(lookup_dns_zone(), c.zone) << c.service;
  }
  unsetenv("TOVRIN_ADDRESS_LOOKUP");
  EXPECT_EQ(lookup_dns_zone(), "lookup.tovrin.net");
}

TEST(LookupDnsTest, AComputerIsFoundThroughTheZoneWhenTheServiceItselfKnowsNobody) {
  testing::ScriptStandIn lookup("lookup_stand_in.py", {"--dns", "--find-by-dns-only"});
  std::string service = "http://localhost:" + std::to_string(lookup.port());
  std::string resolver = "127.0.0.1:" + std::to_string(lookup.port());
  setenv("TOVRIN_ADDRESS_LOOKUP", service.c_str(), 1);
  setenv(kTestResolverVariable, resolver.c_str(), 1);
  auto rt = std::move(*Runtime::create({2, 2}));
  auto r = rt->block_on([&]() -> Task<Result<std::string>> {
    SecretKey host_key, client_key;
    randombytes_buf(host_key.data(), host_key.size());
    randombytes_buf(client_key.data(), client_key.size());
    std::vector<std::string> alpns{std::string(kHostAlpn)};
    auto bound = co_await net_endpoint_start(host_key, alpns, RelayMode::off, true);
    NetEndpoint host = TOVRIN_CO_TRY(std::move(bound));
    auto routes = std::make_shared<PeerRouter>();
    routes->add("GET", "/v1/models", [](http::ServerRequest, RemotePeer) -> Task<http::ServerResponse> {
      co_return http::text_response(200, "found by name");
    });
    auto table = std::make_shared<std::vector<ServedProtocol>>();
    table->push_back(ServedProtocol{std::string(kHostAlpn), routes, nullptr});
    ServeTask serving = net_serve(co_await boost::asio::this_coro::executor, host, table);
    http::Client http(co_await boost::asio::this_coro::executor);
    auto published = co_await lookup_publish(http, host_key, host.addr());
    TOVRIN_CO_TRY_STATUS(std::move(published));
    // The service's own question knows nobody here; the zone does.
    auto direct = co_await lookup_find(http, host.node_id());
    EXPECT_FALSE(direct);
    auto from_zone = co_await lookup_find_dns(host.node_id());
    EXPECT_TRUE(from_zone && !from_zone->direct.empty()) << (from_zone ? std::string("no direct") : from_zone.error().text());
    auto unknown = co_await lookup_find_dns(node_id_of(client_key));
    EXPECT_EQ(unknown ? std::string("found") : unknown.error().text(), "the address lookup knows no computer with that id");
    std::vector<std::string> no_protocols;
    auto cbound = co_await net_endpoint_start(client_key, no_protocols, RelayMode::off, true);
    NetEndpoint caller = TOVRIN_CO_TRY(std::move(cbound));
    auto client_ptr = std::make_shared<PeerClient>(std::string(kHostAlpn), EndpointSlot(caller));
    PeerClient& client = *client_ptr;
    EndpointAddress only_id;
    only_id.id = host.node_id();
    PeerRequest req;
    req.target = "/v1/models";
    req.headers = {{"host", "tovrin-host"}};
    auto sent = co_await net::net_host_http_send(client, only_id, std::move(req));
    if (!sent) co_return fail(net_host_error_display(sent.error()));
    auto body = co_await sent->read_all();
    serving.abort();
    co_return body;
  }());
  rt->shutdown();
  unsetenv("TOVRIN_ADDRESS_LOOKUP");
  unsetenv(kTestResolverVariable);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "found by name");
}

}  // namespace
}  // namespace tovrin::net
