// Joining nearby: the choice among several groups, and one look for the computer a link
// names, on an in-process bus.
#include "cli/app/groups/nearby.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "base/json.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "network/net/gate.hpp"
#include "network/net/mdns_fake_bus.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace asio = boost::asio;

// A group file of the same name that this computer came to hold while a join waited.
const std::string kMadeMeanwhile = "{\"roster\":\"v2.made-here\",\"owner_node\":\"ab\"}";

TEST(NearbyChoice, OnlyAWholeNumberFromTheListChooses) {
  struct Case {
    std::string answer;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"1", 1}, {"2", 2}, {"+2", 2}, {"02", 2}, {"0", std::nullopt}, {"3", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"0000000002", 2}, {"+00000000001", 1},
  };
  for (const auto& c : cases) {
    auto got = nearby_choice_read(c.answer, 2);
    if (c.chosen) {
      ASSERT_TRUE(got) << c.answer;
      EXPECT_EQ(*got, *c.chosen) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().text(), "a number from the list") << c.answer;
    }
  }
}

TEST(LinkLook, TheComputerIsHeardAsAHostOrAsOfferingAGroupAndOnlyByItsOwnNodeId) {
  net::SecretKey s{};
  s.fill(4);
  const NodeId hosting = net::node_id_of(s);
  s.fill(5);
  const NodeId inviting = net::node_id_of(s);
  s.fill(6);
  const NodeId absent = net::node_id_of(s);
  net::MdnsFakeBus bus;
  auto from = [](const NodeId& n, std::uint16_t port) {
    return net::AnnounceFrom{n, {net::UdpAddr(ip::address_v4::any(), port)}};
  };
  auto host = net::mdns_announce_host(from(hosting, 7001), bus.computer({"10.4.0.1"}));
  auto group = net::mdns_announce_group("home", "desk", from(inviting, 7002), bus.computer({"10.4.0.2", "10.5.0.2"}));
  ASSERT_TRUE(host && group);
  net::MdnsNet& here = bus.computer({"10.4.0.9"});
  auto rt = std::move(*Runtime::create({2, 2}));
  auto looked = rt->block_on([&]() -> Task<Result<std::vector<std::optional<net::EndpointAddress>>>> {
    std::vector<std::optional<net::EndpointAddress>> out;
    for (const NodeId& n : {hosting, inviting, absent}) out.push_back(co_await link_look(n, 1500ms, here));
    co_return out;
  }());
  ASSERT_TRUE(looked);
  ASSERT_EQ(looked->size(), 3u);
  ASSERT_TRUE((*looked)[0]);
  EXPECT_EQ((*looked)[0]->id, hosting);
  EXPECT_EQ((*looked)[0]->direct, std::vector<net::UdpAddr>{net::UdpAddr(ip::make_address_v4("10.4.0.1"), 7001)});
  ASSERT_TRUE((*looked)[1]);
  EXPECT_EQ((*looked)[1]->id, inviting);
  EXPECT_EQ((*looked)[1]->direct, (std::vector<net::UdpAddr>{net::UdpAddr(ip::make_address_v4("10.4.0.2"), 7002),
                                                             net::UdpAddr(ip::make_address_v4("10.5.0.2"), 7002)}));
  EXPECT_FALSE((*looked)[2]);
}

TEST(LinkReach, ALinkNamingBytesThatAreNoKeyIsRefusedWithTheCauseBeforeAnyLook) {
  net::MdnsFakeBus bus;
  InviteLink link;
  link.node.fill(0xff);
  link.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  net::MdnsNet& here = bus.computer({"10.4.0.9"});
  auto rt = std::move(*Runtime::create({2, 2}));
  for (net::RelayMode relays : {net::RelayMode::off, net::RelayMode::tovrin}) {
    auto reached = rt->block_on(link_reach(link, relays, here));
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().text(),
              "the link names no computer tovrin can reach: ask for a new one: not an Ed25519 public key");
  }
}

// The owner's computer in this process: the group's real routes, with the answer that
// finishes a pairing changed by one character of its roster while `tamper` holds, a
// group file put at `meanwhile` (when set) before that answer goes, and every answer
// carrying a key the messages don't have.
struct NearbyOwner {
  testing::TempDir dir;
  std::filesystem::path home = dir.path() / "owner";
  std::shared_ptr<std::atomic<bool>> tamper = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<std::filesystem::path>> meanwhile =
      std::make_shared<std::optional<std::filesystem::path>>();
  std::shared_ptr<const net::PeerRouter> router() const {
    GroveService service;
    service.home = home;
    auto real = grove_routes(std::move(service));
    auto routes = std::make_shared<net::PeerRouter>();
    routes->add_prefix("POST", "/v1/groves/",
                       [real, flag = tamper, made = meanwhile](http::ServerRequest request,
                                                               net::RemotePeer peer) -> Task<http::ServerResponse> {
                         const bool finish = request.path().ends_with("/pair/finish");
                         http::ServerResponse answer = co_await real->answer(std::move(request), peer);
                         if (finish && *made)
                           co_await run_blocking([&] { testing::write_file(**made, kMadeMeanwhile); });
                         if (finish && *flag && answer.status == 200) {
                           json::Json body = json::Json::parse(answer.body);
                           std::string roster = body["roster"];
                           char& c = roster[roster.size() / 2];
                           c = c == 'A' ? 'B' : 'A';
                           body["roster"] = roster;
                           answer.body = body.dump();
                         }
                         // A key the messages don't have, given twice and holding a key
                         // twice, as a later version might send: the joiner passes over it.
                         if (answer.status == 200 && answer.body.ends_with('}'))
                           answer.body.insert(answer.body.size() - 1, R"(,"later":1,"later":{"a":1,"a":2})");
                         co_return answer;
                       });
    return routes;
  }
};

TEST(JoinNearby, TheAnnouncedNodeIdIsWhatIsDialledAndOnlyARosterTheProofCoversIsKept) {
  NearbyOwner owner;
  test_support::home_with_keys(owner.home, 1, 2);
  ASSERT_TRUE(grove_create(owner.home, "home", "desk", test_support::wall_ms()));
  auto code = grove_invite_make(owner.home, "home", std::nullopt, std::nullopt);
  ASSERT_TRUE(code);
  testing::TempDir j;
  const std::filesystem::path joiner = j.path() / "joiner";
  test_support::home_with_keys(joiner, 5, 6);
  net::MdnsFakeBus bus;
  struct Outcome {
    std::string error;  // empty: joined
    bool file = false;
    int tries_left = 0;
    std::string text;  // the joiner's group file
  };
  auto rt = std::move(*Runtime::create({2, 2}));
  auto outcomes = rt->block_on([&]() -> Task<Result<std::vector<Outcome>>> {
    net::SecretKey owner_key{}, joiner_key{};
    owner_key.fill(2);
    joiner_key.fill(6);
    std::vector<std::string> grove = {std::string(net::kGroveAlpn)}, none;
    auto owner_bound = co_await net::net_endpoint_start(owner_key, grove, net::RelayMode::off, false);
    net::NetEndpoint owner_ep = TOVRIN_CO_TRY(std::move(owner_bound));
    auto table = std::make_shared<std::vector<net::ServedProtocol>>();
    table->push_back({std::string(net::kGroveAlpn), owner.router(), nullptr});
    net::ServeTask serving = net::net_serve(co_await boost::asio::this_coro::executor, owner_ep, table);
    auto joiner_bound = co_await net::net_endpoint_start(joiner_key, none, net::RelayMode::off, false);
    net::NetEndpoint joiner_ep = TOVRIN_CO_TRY(std::move(joiner_bound));
    net::PeerClient client{std::string(net::kGroveAlpn), net::EndpointSlot(joiner_ep)};
    const std::uint16_t port = owner_ep.local_addrs().front().port();
    std::vector<Outcome> out;
    // First the owner's address announced under another computer's node id, then
    // the owner's own offering a group it doesn't have, then with its roster changed
    // on the way, then with a group of that name made here while the owner answered,
    // then as it is.
    struct Round {
      std::string group;
      NodeId node;
      bool tamper = false;
      bool meanwhile = false;
    };
    const std::vector<Round> rounds = {{"home", test_support::seeded_id(9), false},
                                       {"work", owner_ep.node_id(), false},
                                       {"home", owner_ep.node_id(), true},
                                       {"home", owner_ep.node_id(), false, true},
                                       {"home", owner_ep.node_id(), false}};
    for (const auto& [group, node, tamper, meanwhile] : rounds) {
      const std::filesystem::path file = joiner / "groves" / (group + ".json");
      *owner.tamper = tamper;
      *owner.meanwhile = meanwhile ? std::optional(file) : std::nullopt;
      auto said = net::mdns_announce_group(group, "desk", net::AnnounceFrom{node, {net::UdpAddr(ip::address_v4::any(), port)}},
                                           bus.computer({"127.0.0.1"}));
      if (!said) co_return std::unexpected(std::move(said).error());
      NearbyJoin near;
      near.home = joiner;
      near.label = "laptop";
      near.addr_text = net::net_endpoint_addr_json(joiner_ep);
      near.client = &client;
      near.mdns = &bus.computer({"127.0.0.2"});
      auto joined = co_await join_nearby(std::move(near), *code, std::nullopt);
      Outcome o;
      if (!joined) o.error = joined.error().text();
      o.file = std::filesystem::exists(file);
      if (o.file) o.text = testing::read_file(file);
      std::string stored = *code;  // shown as "123 456", kept as its digits
      std::erase(stored, ' ');
      auto state = grove_state_load(owner.home, "home");
      if (state)
        for (const auto& invite : state->invites)
          if (invite.code == stored) o.tries_left = invite.tries_left;
      out.push_back(o);
      if (meanwhile) std::filesystem::remove(file);
      if (tamper || meanwhile) {
        // That pairing spent the code at the owner's computer: a new one for the next round.
        auto fresh = co_await run_blocking([&] { return grove_invite_make(owner.home, "home", std::nullopt, std::nullopt); });
        if (!fresh) co_return std::unexpected(std::move(fresh).error());
        *code = *fresh;
      }
    }
    serving.abort();
    owner_ep.close();
    joiner_ep.close();
    co_return out;
  }());
  ASSERT_TRUE(outcomes) << outcomes.error().text();
  ASSERT_EQ(outcomes->size(), 5u);
  // Nobody answers for the announced id there: the owner's code keeps its tries.
  EXPECT_TRUE((*outcomes)[0].error.starts_with("pairing with the owner's computer: ")) << (*outcomes)[0].error;
  EXPECT_FALSE((*outcomes)[0].file);
  EXPECT_EQ((*outcomes)[0].tries_left, 3);
  // The owner's computer refuses in its own words, under no words of this road's.
  EXPECT_EQ((*outcomes)[1].error, "the owner's computer answered 404 Not Found: no such private group here");
  EXPECT_FALSE((*outcomes)[1].file);
  EXPECT_EQ((*outcomes)[1].tries_left, 3);
  EXPECT_EQ((*outcomes)[2].error, "the roster didn't come from the computer that knew the code");
  EXPECT_FALSE((*outcomes)[2].file);
  // The group made here meanwhile stays as it was: the join writes nothing over it.
  EXPECT_EQ((*outcomes)[3].error, "this computer is already in a private group called home");
  EXPECT_EQ((*outcomes)[3].text, kMadeMeanwhile);
  EXPECT_EQ((*outcomes)[4].error, "");
  EXPECT_TRUE((*outcomes)[4].file);
  auto kept = grove_state_load(joiner, "home");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->owner_node, hex_encode(test_support::seeded_id(2)));
}

}  // namespace
}  // namespace tovrin::app::groups
