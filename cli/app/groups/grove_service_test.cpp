// The group's API: join, leave and roster as the owner's and a member's computer
// answer them, the allowlist kept after each, and a member fetching the roster
// from the owner's computer over real endpoints.
#include "cli/app/groups/grove_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "network/net/node_key.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kServiceNow = 1'800'000'000'000;
const std::string kServiceSecret = "00112233445566778899aabbccddeeff";

// The owner's computer (account 1, node 2) serving the group "fam", with a clock of its own.
struct ServiceOwner {
  TempDir dir;
  fs::path home = dir.path() / "owner";
  std::uint64_t now = kServiceNow;
  std::vector<std::pair<std::string, Joined>> joins;
  GroveService service;
  ServiceOwner() {
    test_support::home_with_keys(home, 1, 2);
    EXPECT_TRUE(grove_create(home, "fam", "desk", kServiceNow));
    service.home = home;
    service.clock = [this] { return now; };
    service.on_join = [this](const std::string& g, const Joined& j) { joins.emplace_back(g, j); };
    auto keeper = std::make_shared<AllowlistKeeper>();
    keeper->groups = {"fam"};
    keeper->allowlist = std::make_shared<net::Allowlist>();
    service.keeper = keeper;
  }
  void invite(Issued issued) {
    GroveState state = grove_state_load(home, "fam").value();
    state.invites.push_back(std::move(issued));
    ASSERT_TRUE(grove_state_save(home, "fam", state));
  }
  Issued secret_invite(std::uint64_t expires) const {
    Issued i;
    auto bytes = hex_decode(kServiceSecret).value();
    i.secret_sha256 = hex_encode(rings::sha256(rings::ByteView(bytes.data(), bytes.size())));
    i.expires_at_ms = expires;
    i.tries_left = 3;
    return i;
  }
  bool allowed(std::uint8_t node) const { return service.keeper->allowlist->contains(seeded_id(node)); }
};

json::Json service_body_of(const http::ServerResponse& r) { return json::Json::parse(r.body); }
std::string service_message_of(const http::ServerResponse& r) { return service_body_of(r)["error"]["message"]; }

TEST(GroveService, AnInviteSecretLetsOneComputerInOnce) {
  ServiceOwner o;
  o.invite(o.secret_invite(kServiceNow + 1000));
  rings::JoinRequest join{"00112233445566778899AABBCCDDEEFF", "laptop", "{}"};  // capitals redeem it too
  auto admitted = grove_join_handler(o.service, seeded_id(3), "fam", join);
  ASSERT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_EQ(http::find_header(admitted.headers, "content-type"), "application/json");
  auto roster = roster_text_decode(service_body_of(admitted)["roster"].get<std::string>());
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->serial, 2u);
  EXPECT_EQ(roster->members.back().label, "laptop");
  EXPECT_TRUE(o.allowed(3));
  ASSERT_EQ(o.joins.size(), 1u);
  EXPECT_EQ(o.joins[0].first, "fam");
  EXPECT_EQ(o.joins[0].second.how, "invite");
  EXPECT_EQ(o.joins[0].second.node, hex_encode(seeded_id(3)));
  GroveState state = grove_state_load(o.home, "fam").value();
  EXPECT_TRUE(state.invites[0].used);
  EXPECT_EQ(state.joins.size(), 1u);
  auto again = grove_join_handler(o.service, seeded_id(4), "fam", join);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(service_message_of(again), "that invite was already used");
  EXPECT_EQ(again.body, R"({"error":{"message":"that invite was already used","type":"tovrin_grove"}})");
  EXPECT_FALSE(o.allowed(4));
}

TEST(GroveService, JoinsAreRefusedInTheirOwnWords) {
  ServiceOwner o;
  Issued code = o.secret_invite(kServiceNow + 1000);
  code.code = "123456";
  o.invite(code);
  Issued ended = o.secret_invite(kServiceNow);
  ended.secret_sha256 = hex_encode(rings::sha256(std::string(16, '\x01')));
  o.invite(ended);
  struct Case {
    std::string group, secret;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nope", "abc", 400, "malformed invite"},
      {"nope", kServiceSecret, 404, "no such private group here"},
      {"fam", kServiceSecret, 403, "unknown invite"},  // the code's invite isn't redeemed here
      {"fam", hex_encode(std::string(16, '\x01')), 410, "that invite has expired"},
  };
  for (const auto& c : cases) {
    auto r = grove_join_handler(o.service, seeded_id(3), c.group, rings::JoinRequest{c.secret, "x", ""});
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(service_message_of(r), c.message);
  }
  EXPECT_EQ(grove_roster_decode(grove_state_load(o.home, "fam").value())->serial, 1u);
  // A member's computer doesn't answer joins.
  TempDir m;
  test_support::home_with_keys(m.path(), 5, 3);
  ASSERT_TRUE(grove_state_save(m.path(), "fam", grove_state_load(o.home, "fam").value()));
  GroveService member;
  member.home = m.path();
  auto r = grove_join_handler(member, seeded_id(4), "fam", rings::JoinRequest{kServiceSecret, "x", ""});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(service_message_of(r), "this computer does not own that private group");
}

TEST(GroveService, AMemberLeavesAndIsNoLongerAllowed) {
  ServiceOwner o;
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kServiceNow);
  grove_allowlist_update(o.service);
  EXPECT_TRUE(o.allowed(3));
  struct Case {
    std::uint8_t who;
    std::string group;
    int status;
    std::string message;
  };
  const std::vector<Case> refused = {
      {2, "fam", 400, "the owner's computer stays in its private group"},
      {9, "fam", 403, "not a member of this private group"},
      {3, "a.b", 404, "no such private group here"},
      {3, "gone", 404, "no such private group here"},
  };
  for (const auto& c : refused) {
    auto r = grove_leave_handler(o.service, seeded_id(c.who), c.group);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(service_message_of(r), c.message);
  }
  o.now = kServiceNow + 5;
  auto left = grove_leave_handler(o.service, seeded_id(3), "fam");
  ASSERT_EQ(left.status, 200) << left.body;
  auto roster = roster_text_decode(service_body_of(left)["roster"].get<std::string>());
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->serial, 3u);
  EXPECT_EQ(roster->members.size(), 1u);
  EXPECT_EQ(grove_state_load(o.home, "fam")->list_since_ms, kServiceNow + 5);
  EXPECT_FALSE(o.allowed(3));
  // The roster answers members only, and a damaged one is said so.
  EXPECT_EQ(grove_roster_handler(o.service, seeded_id(3), "fam").status, 403);
  EXPECT_EQ(grove_roster_handler(o.service, seeded_id(2), "fam").status, 200);
  EXPECT_EQ(service_message_of(grove_roster_handler(o.service, seeded_id(2), "x y")), "no such private group here");
  GroveState state = grove_state_load(o.home, "fam").value();
  state.roster = "v2.AAAA";
  ASSERT_TRUE(grove_state_save(o.home, "fam", state));
  EXPECT_EQ(service_message_of(grove_roster_handler(o.service, seeded_id(2), "fam")), "damaged roster");
  auto damaged = grove_leave_handler(o.service, seeded_id(3), "fam");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(service_message_of(damaged), "the stored roster is damaged: its bytes don't read as a roster");
}

TEST(GroveService, TheAllowlistHoldsExactlyTheLiveMembersOfTheServedGroups) {
  ServiceOwner o;
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kServiceNow);
  test_support::admit(o.home, "fam", 4, "phone", "ana", kServiceNow);
  ASSERT_TRUE(grove_create(o.home, "other", "desk", kServiceNow));
  test_support::admit(o.home, "other", 6, "tablet", std::nullopt, kServiceNow);
  o.service.keeper->also_admit = seeded_id(7);
  People handed;
  o.service.keeper->host_tables = [&](const People& p) { handed = p; };
  grove_allowlist_update(o.service);
  for (std::uint8_t n : {3, 4, 7}) EXPECT_TRUE(o.allowed(n)) << int(n);
  for (std::uint8_t n : {2, 6}) EXPECT_FALSE(o.allowed(n)) << int(n);
  EXPECT_EQ(handed.own, (std::set<NodeId>{seeded_id(2), seeded_id(3)}));
  EXPECT_EQ(handed.labels, (std::map<NodeId, std::string>{{seeded_id(4), "ana"}}));
  // A served group whose file can't be read leaves the allowlist as it was.
  o.service.keeper->also_admit = seeded_id(8);
  testing::write_file(o.home / "groves" / "fam.json", "{");
  grove_allowlist_update(o.service);
  for (std::uint8_t n : {3, 4, 7}) EXPECT_TRUE(o.allowed(n)) << int(n);
  EXPECT_FALSE(o.allowed(8));
}

// ---- over the peer-to-peer endpoint ----

std::vector<std::string> service_grove_alpn() { return {std::string(net::kGroveAlpn)}; }

class GroveFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(GroveFetchTest, AMemberTakesTheNewerRosterFromTheOwnersComputer) {
  ServiceOwner o;
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kServiceNow);
  TempDir m;
  const fs::path member = m.path();
  test_support::home_with_keys(member, 5, 3);
  GroveState kept = grove_state_load(o.home, "fam").value();
  ASSERT_TRUE(grove_state_save(member, "fam", kept));
  test_support::admit(o.home, "fam", 4, "phone", std::nullopt, kServiceNow + 1);
  const std::uint64_t newest = grove_roster_decode(grove_state_load(o.home, "fam").value())->serial;
  auto got = rt->block_on([&]() -> Task<Result<std::pair<rings::Roster, std::string>>> {
    net::SecretKey owner_key{}, member_key{};
    owner_key.fill(2);
    member_key.fill(3);
    std::vector<std::string> none;
    auto owner_bound = co_await net::net_endpoint_start(owner_key, service_grove_alpn(), net::RelayMode::off, false);
    net::NetEndpoint owner_ep = TOVRIN_CO_TRY(std::move(owner_bound));
    auto table = std::make_shared<std::vector<net::ServedProtocol>>();
    table->push_back({std::string(net::kGroveAlpn), grove_routes(o.service), nullptr});
    net::ServeTask serving = net::net_serve(co_await asio::this_coro::executor, owner_ep, table);
    auto member_bound = co_await net::net_endpoint_start(member_key, none, net::RelayMode::off, false);
    net::NetEndpoint member_ep = TOVRIN_CO_TRY(std::move(member_bound));
    net::PeerClient client{std::string(net::kGroveAlpn), net::EndpointSlot(member_ep)};
    net::EndpointAddress to;
    to.id = owner_ep.node_id();
    to.direct = {net::UdpAddr(asio::ip::make_address("127.0.0.1"), owner_ep.local_addrs().front().port())};
    std::optional<net::EndpointAddress> addr = to;
    auto fetched = co_await grove_roster_fetch(member, "fam", addr, client, kServiceNow + 2);
    rings::Roster roster = TOVRIN_CO_TRY(std::move(fetched));
    // A group the owner's computer doesn't have: its words come back.
    GroveState stray = grove_state_load(member, "fam").value();
    TOVRIN_CO_TRY_STATUS(grove_state_save(member, "stray", stray));
    std::optional<net::EndpointAddress> again = to;
    auto refused = co_await grove_roster_fetch(member, "stray", again, client, kServiceNow + 2);
    serving.abort();
    owner_ep.close();
    member_ep.close();
    co_return std::pair(roster, refused ? std::string("fetched") : refused.error().text());
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first.serial, newest);
  EXPECT_EQ(grove_roster_decode(grove_state_load(member, "fam").value())->serial, newest);
  EXPECT_EQ(grove_state_load(member, "fam")->list_since_ms, kServiceNow + 2);
  EXPECT_EQ(got->second, "the owner's computer answered 404 Not Found: no such private group here");
  // On the owner's own computer nothing is asked: an address nobody answers at is never dialled.
  auto own = rt->block_on([&]() -> Task<Result<rings::Roster>> {
    net::SecretKey key{};
    key.fill(9);
    std::vector<std::string> none;
    auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
    net::NetEndpoint ep = TOVRIN_CO_TRY(std::move(bound));
    net::PeerClient client{std::string(net::kGroveAlpn), net::EndpointSlot(ep)};
    auto r = co_await grove_roster_fetch(o.home, "fam", std::nullopt, client, kServiceNow);
    ep.close();
    co_return r;
  }());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->serial, newest);
}

}  // namespace
}  // namespace tovrin::app::groups
