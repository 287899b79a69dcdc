// Member lists between computers: the answering side of an exchange and the
// refresh task's passes (who is asked, the back-off, the lines).
#include "cli/app/groups/lists_exchange.hpp"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/runtime.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "network/net/gate.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/group_wire.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kListsNow = 1'800'000'000'000;

// The owner's home (account 1, node 2) with "fam": laptop (node 3, ana's) and den (node 4, the owner's).
struct ListsOwner {
  TempDir dir;
  fs::path home = dir.path() / "owner";
  ListsOwner() {
    test_support::home_with_keys(home, 1, 2);
    EXPECT_TRUE(grove_create(home, "fam", "desk", kListsNow));
    test_support::admit(home, "fam", 3, "laptop", "ana", kListsNow);
    test_support::admit(home, "fam", 4, "den", std::nullopt, kListsNow);
  }
  rings::Roster roster() const { return grove_roster_decode(grove_state_load(home, "fam").value()).value(); }
};

std::vector<rings::Roster> lists_of(const http::ServerResponse& answer) {
  std::vector<rings::Roster> out;
  const rings::Lists lists = rings::group_message_read<rings::Lists>(answer.body).value();
  for (const auto& text : lists.lists) out.push_back(roster_text_decode(text).value());
  return out;
}

std::string lists_body(const std::vector<std::string>& texts) { return rings::group_message_text(rings::Lists{texts}); }

TEST(ListsExchange, TheAnswerKeepsNewerListsAndGivesThoseNamingTheAsker) {
  ListsOwner owner;
  const rings::Roster v1 = owner.roster();
  // A member home (account 5, node 3) holding the owner's list as it was.
  const fs::path member = owner.dir.path() / "member";
  test_support::home_with_keys(member, 5, 3);
  GroveState kept;
  kept.roster = rings::roster_to_text(v1);
  kept.owner_node = hex_encode(v1.owner_node);
  ASSERT_TRUE(grove_state_save(member, "fam", kept));
  ASSERT_TRUE(grove_friend_hours_set(owner.home, "fam", "ana", 1800, 21'600, kListsNow + 1000));
  const rings::Roster v2 = owner.roster();
  ASSERT_GT(v2.serial, v1.serial);

  GroveService service;
  service.home = member;
  service.clock = [] { return kListsNow + 5000; };
  // 32 that don't decode before the newer list: it is the 33rd and not looked at.
  std::vector<std::string> crowd(32, "v2.not-a-list");
  crowd.push_back(rings::roster_to_text(v2));
  auto answer = grove_lists_answer(service, seeded_id(2), lists_body(crowd));
  ASSERT_EQ(answer.status, 200);
  ASSERT_EQ(lists_of(answer).size(), 1u);
  EXPECT_EQ(lists_of(answer)[0].serial, v1.serial);

  // Looked at: kept, and the answer already holds it.
  answer = grove_lists_answer(service, seeded_id(2), lists_body({"nonsense", rings::roster_to_text(v2)}));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(lists_of(answer).at(0).serial, v2.serial);
  EXPECT_EQ(grove_state_load(member, "fam")->list_since_ms, kListsNow + 5000);

  // An older list changes nothing; a computer no list names gets none.
  answer = grove_lists_answer(service, seeded_id(2), lists_body({rings::roster_to_text(v1)}));
  EXPECT_EQ(lists_of(answer).at(0).serial, v2.serial);
  answer = grove_lists_answer(service, seeded_id(9), lists_body({}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"lists\":[]}");
  EXPECT_EQ(grove_lists_answer(service, seeded_id(2), "{\"other\":[]}").status, 400);
  EXPECT_EQ(grove_lists_answer(service, seeded_id(2), "").status, 400);
}

// The lists route answers alike on the host protocol and on the group protocol:
// a body of many lists past the group API's 64 KiB is still read on both, and
// only one past the lists' own limit is refused.
TEST(ListsExchange, BothProtocolsTakeTheListsUpToTheirOwnLimit) {
  ListsOwner owner;
  GroveService service;
  service.home = owner.home;
  service.clock = [] { return kListsNow + 5000; };
  net::PeerRouter host;
  grove_lists_route(host, service);
  const auto grove = grove_routes(service);
  auto post = [](std::string body) {
    http::ServerRequest request;
    request.method = "POST";
    request.target = "/v1/groves/lists";
    request.headers = {{"content-type", "application/json"}};
    request.body = std::move(body);
    return request;
  };
  net::RemotePeer asker;
  asker.id = seeded_id(3);
  const std::string big = lists_body(std::vector<std::string>(32, "v2." + std::string(4096, 'x')));
  ASSERT_GT(big.size(), kGroveBodyLimit);
  const std::string huge = lists_body({"v2." + std::string(kGroveStreamBodyLimit, 'x')});
  auto rt = Runtime::create({2, 2}).value();
  for (const net::PeerRouter* router : std::array<const net::PeerRouter*, 2>{&host, grove.get()}) {
    const auto answers = rt->block_on([&]() -> Task<Result<std::pair<http::ServerResponse, http::ServerResponse>>> {
      auto taken = co_await router->answer(post(big), asker);
      auto refused = co_await router->answer(post(huge), asker);
      co_return std::pair(std::move(taken), std::move(refused));
    }());
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->first.status, 200);
    ASSERT_EQ(lists_of(answers->first).size(), 1u);
    EXPECT_EQ(lists_of(answers->first)[0].serial, owner.roster().serial);
    EXPECT_EQ(answers->second.status, 413);
  }
  rt->shutdown();
}

// After a join, the new list goes to the group's computers until one holds it:
// the first that does ends the offer at once, also while another, frozen, is
// still being waited for.
TEST(ListsFetch, TheFirstComputerThatHoldsTheListEndsIt) {
  ListsOwner owner;
  const rings::Roster list = owner.roster();
  const fs::path joiner = owner.dir.path() / "joiner";
  test_support::home_with_keys(joiner, 5, 3);
  // A UDP port that takes every packet and never answers: a computer that is frozen.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket frozen(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto rt = Runtime::create({2, 4}).value();
  const auto began = std::chrono::steady_clock::now();
  auto got = rt->block_on([&]() -> Task<Result<std::optional<std::string>>> {
    // The owner's computer (node 2) answers lists from its home.
    net::SecretKey owner_key{};
    owner_key.fill(2);
    const std::vector<std::string> host = {std::string(net::kHostAlpn)};
    auto owner_bound = co_await net::net_endpoint_start(owner_key, host, net::RelayMode::off, false);
    net::NetEndpoint owner_end = TOVRIN_CO_TRY(std::move(owner_bound));
    GroveService service;
    service.home = owner.home;
    auto routes = std::make_shared<net::PeerRouter>();
    grove_lists_route(*routes, service);
    auto table = std::make_shared<std::vector<net::ServedProtocol>>();
    table->push_back({std::string(net::kHostAlpn), routes, nullptr});
    net::ServeTask serving = net::net_serve(co_await boost::asio::this_coro::executor, owner_end, table);
    // The joining computer (node 3), which the list names.
    net::SecretKey joiner_key{};
    joiner_key.fill(3);
    std::vector<std::string> none;
    auto joiner_bound = co_await net::net_endpoint_start(joiner_key, none, net::RelayMode::off, false);
    net::NetEndpoint joiner_end = TOVRIN_CO_TRY(std::move(joiner_bound));
    auto client = std::make_shared<net::PeerClient>(std::string(net::kHostAlpn), net::EndpointSlot(joiner_end));
    net::EndpointAddress frozen_addr;
    frozen_addr.id = seeded_id(4);
    frozen_addr.direct = {net::UdpAddr(boost::asio::ip::make_address("127.0.0.1"), frozen.local_endpoint().port())};
    net::EndpointAddress owner_addr;
    owner_addr.id = owner_end.node_id();
    owner_addr.direct = {net::UdpAddr(boost::asio::ip::make_address("127.0.0.1"), owner_end.local_addrs().front().port())};
    std::vector<MemberAddr> members = {{"den", frozen_addr}, {"desk", owner_addr}};
    auto first = co_await grove_lists_fetch(joiner, client, list, std::move(members), kListsNow);
    serving.abort();
    owner_end.close();
    joiner_end.close();
    co_return first;
  }());
  const auto took = std::chrono::steady_clock::now() - began;
  rt->shutdown();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>("desk"));
  // The frozen computer's exchange would have run to the end of the 10 s offer.
  EXPECT_LT(took, std::chrono::seconds(9));
}

// A fake network for the refresh: who answers caught up, who was asked.
struct ListsFakeNet {
  std::set<std::string> answering;
  std::vector<std::string> asked;
  std::vector<std::string> lines;
  std::uint64_t wall = kListsNow;
  std::chrono::steady_clock::time_point steady{};

  ListsRefreshIo io() {
    ListsRefreshIo io;
    io.ask = [this](MemberAddr m, rings::Roster, std::uint64_t) -> Task<bool> {
      asked.push_back(m.label);
      co_return answering.contains(m.label);
    };
    io.wall_ms = [this] { return wall; };
    io.steady = [this] { return steady; };
    io.print = [this](const std::string& line, bool) { lines.push_back(line); };
    return io;
  }
  std::vector<std::string> pass(const fs::path& home, ListsRefreshMemory& memory) {
    asked.clear();
    const ListsRefreshIo fake = io();
    const std::vector<std::string> groups = {"fam"};
    auto rt = Runtime::create({2, 2}).value();
    Status ran = rt->block_on([&]() -> Task<Status> {
      co_await lists_refresh_pass(home, groups, memory, fake);
      co_return Status{};
    }());
    EXPECT_TRUE(ran);
    rt->shutdown();
    return asked;
  }
};

TEST(ListsRefresh, AConfirmedComputerIsLeftAloneUntilTheListChangesOrIsRenewed) {
  ListsOwner owner;
  ListsRefreshMemory memory;
  ListsFakeNet net;
  net.answering = {"laptop", "den"};
  EXPECT_EQ(net.pass(owner.home, memory), (std::vector<std::string>{"laptop", "den"}));
  EXPECT_TRUE(net.lines.empty()) << "the version seen at the start writes no line";
  net.steady += std::chrono::seconds(20);
  EXPECT_TRUE(net.pass(owner.home, memory).empty());

  // The owner's hourly renewal keeps the version but moves the end: offered again.
  net.wall += 3'600'000;
  net.steady += std::chrono::seconds(20);
  EXPECT_EQ(net.pass(owner.home, memory), (std::vector<std::string>{"laptop", "den"}));
  EXPECT_TRUE(net.lines.empty());

  // A new version: offered, and each computer that holds it says so once.
  ASSERT_TRUE(grove_friend_hours_set(owner.home, "fam", "ana", 1800, std::nullopt, net.wall + 1000));
  net.wall += 2000;
  net.steady += std::chrono::seconds(20);
  EXPECT_EQ(net.pass(owner.home, memory), (std::vector<std::string>{"laptop", "den"}));
  ASSERT_EQ(net.lines.size(), 2u);
  EXPECT_EQ(net.lines[0], fmt::format("[{}.{:03}] (o_o)  private group fam: laptop has its list of members, version {}\n",
                                      net.wall / 1000, net.wall % 1000, owner.roster().serial));
}

TEST(ListsRefresh, AnUnreachableComputerIsAskedLessAndLessOftenUntilItAnswers) {
  ListsOwner owner;
  ListsRefreshMemory memory;
  ListsFakeNet net;
  net.answering = {"den"};
  const auto start = net.steady;
  std::vector<int> asked_at;
  for (int s = 0; s <= 1900; s += 20) {
    net.steady = start + std::chrono::seconds(s);
    const auto asked = net.pass(owner.home, memory);
    if (std::find(asked.begin(), asked.end(), "laptop") != asked.end()) asked_at.push_back(s);
  }
  EXPECT_EQ(asked_at, (std::vector<int>{0, 20, 60, 140, 300, 620, 1220, 1820}));
  net.answering.insert("laptop");
  net.steady = start + std::chrono::seconds(2420);
  EXPECT_EQ(net.pass(owner.home, memory), std::vector<std::string>{"laptop"});
  net.steady += std::chrono::seconds(20);
  EXPECT_TRUE(net.pass(owner.home, memory).empty()) << "a success clears the back-off";
}

TEST(ListsRefresh, AGroupWhoseListIsDamagedIsSkippedSilently) {
  ListsOwner owner;
  GroveState state = grove_state_load(owner.home, "fam").value();
  state.roster = "v2.damaged";
  ASSERT_TRUE(grove_state_save(owner.home, "fam", state));
  ListsRefreshMemory memory;
  ListsFakeNet net;
  net.answering = {"laptop"};
  EXPECT_TRUE(net.pass(owner.home, memory).empty());
  EXPECT_TRUE(memory.first_seen.empty());
}

}  // namespace
}  // namespace tovrin::app::groups
