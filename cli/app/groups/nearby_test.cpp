// Joining nearby: the choice among several groups, and one look for the computer a link
// names, on an in-process bus.
#include "cli/app/groups/nearby.hpp"

#include <gtest/gtest.h>

#include "network/net/mdns_fake_bus.hpp"

namespace tovrin::app::groups {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST(NearbyChoice, OnlyAWholeNumberFromTheListChooses) {
  struct Case {
    std::string answer;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"1", 1}, {"2", 2}, {"+2", 2}, {"02", 2}, {"0", std::nullopt}, {"3", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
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
  auto group = net::group_mdns_announce("home", "desk", from(inviting, 7002), bus.computer({"10.4.0.2", "10.5.0.2"}));
  ASSERT_TRUE(host && group);
  net::MdnsNet& here = bus.computer({"10.4.0.9"});
  auto rt = std::move(*Runtime::create({2, 2}));
  auto looked = rt->block_on([&]() -> Task<Result<std::vector<std::optional<net::EndpointAddr>>>> {
    std::vector<std::optional<net::EndpointAddr>> out;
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

}  // namespace
}  // namespace tovrin::app::groups
