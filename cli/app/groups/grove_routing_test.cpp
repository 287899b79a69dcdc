// A private group opened for routing: where its computers are and looking for
// them again, the "seen" addresses, whose computer each member is, this
// computer's hosting facts and the routing state built from the group files.
#include "cli/app/groups/grove_routing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kRouteNow = 1'800'000'000'000;

net::EndpointAddress route_addr(const NodeId& id, std::uint16_t port) {
  net::EndpointAddress a;
  a.id = id;
  if (port) a.direct = {net::UdpAddr(boost::asio::ip::make_address("127.0.0.1"), port)};
  return a;
}

// Hears what the test says, counting the searches.
class CountingFinder final : public LocalFinder {
 public:
  std::map<NodeId, net::EndpointAddress> heard;
  int searches = 0;
  std::vector<std::set<NodeId>> asked;
  Task<std::map<NodeId, net::EndpointAddress>> find(std::set<NodeId> wanted) override {
    ++searches;
    asked.push_back(wanted);
    std::map<NodeId, net::EndpointAddress> out;
    for (const auto& [id, addr] : heard)
      if (wanted.contains(id)) out.emplace(id, addr);
    co_return out;
  }
};

// An owner's home (account 1, node 2) with "fam": this computer, desk (node 3),
// laptop (4) and ana's phone (6).
struct RouteOwner {
  TempDir dir;
  fs::path home = dir.path() / "owner";
  explicit RouteOwner(std::vector<std::string> groups = {"fam"}) {
    test_support::home_with_keys(home, 1, 2);
    for (const auto& g : groups) {
      EXPECT_TRUE(grove_create(home, g, "tower", kRouteNow));
      test_support::admit(home, g, 3, "desk", std::nullopt, kRouteNow);
      test_support::admit(home, g, 4, "laptop", std::nullopt, kRouteNow);
      test_support::admit(home, g, 6, "phone", "ana", kRouteNow);
    }
  }
  // The group's file as the member computer `home` keeps it, taken at `since`.
  void give(const fs::path& member, const std::string& group, std::uint64_t since, std::string owner_addr = "") const {
    GroveState state = grove_state_load(home, group).value();
    state.invites.clear();
    state.joins.clear();
    state.list_since_ms = since;
    state.owner_addr = std::move(owner_addr);
    ASSERT_TRUE(grove_state_save(member, group, state));
  }
};

class WhereaboutsTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(WhereaboutsTest, OnlyComputersThatAnsweredAreLookedForAtMostEveryFifteenSeconds) {
  RouteOwner o;
  TempDir m;
  test_support::home_with_keys(m.path(), 5, 3);
  o.give(m.path(), "fam", kRouteNow);
  const NodeId laptop = seeded_id(4), phone = seeded_id(6), stranger = seeded_id(9);
  auto finder = std::make_shared<CountingFinder>();
  finder->heard[laptop] = route_addr(laptop, 4001);
  finder->heard[phone] = route_addr(phone, 6001);
  finder->heard[stranger] = route_addr(stranger, 9001);
  auto table = std::make_shared<Whereabouts>();
  table->home = m.path();
  table->groups = {"fam"};
  table->finder = finder;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                                     std::chrono::hours(1));
  table->steady = [now] { return *now; };
  std::set<NodeId> refused;  // addresses whose dial fails
  std::vector<net::EndpointAddress> dialled;
  table->prove = [&](net::EndpointAddress a) -> Task<bool> {
    dialled.push_back(a);
    co_return !refused.contains(a.id);
  };
  table->addresses = {route_addr(laptop, 4000), route_addr(phone, 6000)};
  auto rediscover = [&](std::set<NodeId> failed) {
    return rt->block_on([&]() -> Task<Result<std::vector<net::EndpointAddress>>> {
      co_return co_await grove_find_hosts(table, failed);
    }()).value();
  };

  EXPECT_TRUE(rediscover({laptop, stranger}).empty()) << "never answered: not looked for";
  EXPECT_EQ(finder->searches, 0);
  whereabouts_mark_answered(*table, laptop);
  whereabouts_mark_answered(*table, phone);
  auto moved = rediscover({laptop});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], route_addr(laptop, 4001));
  EXPECT_EQ(finder->asked.back(), std::set<NodeId>{laptop});
  EXPECT_EQ(whereabouts_address_of(*table, laptop), route_addr(laptop, 4001));
  EXPECT_EQ(grove_state_load(m.path(), "fam")->seen.at(hex_encode(laptop)), net::address_text(route_addr(laptop, 4001)));

  *now += std::chrono::seconds(5);
  EXPECT_TRUE(rediscover({phone}).empty()) << "a search 5 s ago covers the whole table";
  EXPECT_EQ(finder->searches, 1);

  // Heard at the same address, or heard where no dial reaches it: nothing changes, nothing is written.
  *now += std::chrono::seconds(15);
  refused.insert(phone);
  const std::string before = files::read_file(grove_file_path(m.path(), "fam").value()).value();
  EXPECT_TRUE(rediscover({laptop, phone}).empty());
  EXPECT_EQ(finder->searches, 2);
  EXPECT_EQ(dialled.back(), route_addr(phone, 6001)) << "the same address isn't dialled again";
  EXPECT_EQ(whereabouts_address_of(*table, phone), route_addr(phone, 6000));
  EXPECT_EQ(files::read_file(grove_file_path(m.path(), "fam").value()).value(), before);
  EXPECT_FALSE(grove_state_load(m.path(), "fam")->seen.contains(hex_encode(phone)));
  EXPECT_FALSE(whereabouts_address_of(*table, stranger));

  // Without a home, a new address is used but written nowhere.
  *now += std::chrono::seconds(15);
  refused.clear();
  table->home.reset();
  EXPECT_EQ(rediscover({phone}).size(), 1u);
  EXPECT_EQ(whereabouts_address_of(*table, phone), route_addr(phone, 6001));
  EXPECT_EQ(files::read_file(grove_file_path(m.path(), "fam").value()).value(), before);

  // Heard with an address of another kind besides the same direct one: a changed address.
  *now += std::chrono::seconds(15);
  net::EndpointAddress other_kind = route_addr(phone, 6001);
  other_kind.custom = {net::CustomAddr{7, {1, 2, 3}}};
  finder->heard[phone] = other_kind;
  EXPECT_EQ(rediscover({phone}), std::vector<net::EndpointAddress>{other_kind});
  EXPECT_EQ(whereabouts_address_of(*table, phone), other_kind);
}

TEST(GroveRouting, RememberingAddressesLaysThemOverTheSeenOnes) {
  RouteOwner o;
  TempDir m;
  test_support::home_with_keys(m.path(), 5, 3);
  o.give(m.path(), "fam", kRouteNow);
  const NodeId laptop = seeded_id(4), phone = seeded_id(6);
  {
    GroveState state = grove_state_load(m.path(), "fam").value();
    state.seen[hex_encode(laptop)] = net::address_text(route_addr(laptop, 4000));
    state.seen[hex_encode(laptop).substr(1)] = net::address_text(route_addr(laptop, 4000));
    state.seen[hex_encode(phone)] = "not an address";
    ASSERT_TRUE(grove_state_save(m.path(), "fam", state));
  }
  const std::string before = files::read_file(grove_file_path(m.path(), "fam").value()).value();
  auto stored = grove_remember_addr(m.path(), "fam", {});
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(laptop), route_addr(laptop, 4000));
  EXPECT_EQ(files::read_file(grove_file_path(m.path(), "fam").value()).value(), before) << "nothing written";

  std::map<NodeId, net::EndpointAddress> heard;
  heard[laptop] = route_addr(laptop, 4001);
  heard[phone] = route_addr(phone, 6001);
  auto laid = grove_remember_addr(m.path(), "fam", heard);
  EXPECT_EQ(laid, heard);
  const GroveState after = grove_state_load(m.path(), "fam").value();
  EXPECT_EQ(after.seen.at(hex_encode(laptop)), net::address_text(route_addr(laptop, 4001)));
  EXPECT_EQ(after.seen.at(hex_encode(phone)), net::address_text(route_addr(phone, 6001)));
  EXPECT_TRUE(after.seen.contains(hex_encode(laptop).substr(1))) << "entries that don't read stay in the file";
  EXPECT_EQ(test_support::mode_of(grove_file_path(m.path(), "fam").value()), 0600u);
  // A group this computer isn't in: the addresses come back and nothing is made.
  EXPECT_EQ(grove_remember_addr(m.path(), "away", heard), heard);
  EXPECT_FALSE(fs::exists(m.path() / "groves" / "away.json"));
}

TEST(GroveRouting, OtherMembersAreTheValidKeysButThisComputerOnce) {
  std::vector<rings::RosterMember> members(5);
  members[0].node = seeded_id(2);
  members[1].node = seeded_id(3);
  members[2].node = seeded_id(4);
  members[3].node = seeded_id(4);
  members[4].node.fill(0xff);  // not a point of the curve
  EXPECT_EQ(grove_other_member_ids(members, seeded_id(3)), (std::set<NodeId>{seeded_id(2), seeded_id(4)}));
}

TEST(GroveRouting, EachMemberIsYoursTheOwnersAFriendsOrUnknown) {
  RouteOwner o;
  // On one of the owner's own computers (desk, node 3): the owner's others are yours, the phone ana's.
  TempDir desk;
  test_support::home_with_keys(desk.path(), 5, 3);
  o.give(desk.path(), "fam", kRouteNow);
  auto r = grove_member_relations(desk.path(), {"fam"});
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(whose_of_relation(r.at(seeded_id(2))).kind, Whose::Kind::yours);
  EXPECT_EQ(whose_of_relation(r.at(seeded_id(4))).kind, Whose::Kind::yours);
  EXPECT_EQ(whose_of_relation(r.at(seeded_id(6))), (Whose{Whose::Kind::friend_, "ana"}));
  // On ana's phone (node 6): the owner's computers are the owner's.
  TempDir phone;
  test_support::home_with_keys(phone.path(), 7, 6);
  o.give(phone.path(), "fam", kRouteNow);
  auto p = grove_member_relations(phone.path(), {"fam"});
  EXPECT_EQ(whose_of_relation(p.at(seeded_id(2))).kind, Whose::Kind::owners);
  EXPECT_EQ(whose_of_relation(p.at(seeded_id(3))).kind, Whose::Kind::owners);
  EXPECT_FALSE(p.contains(seeded_id(6)));
  // A computer the list doesn't name can't tell: every member is unknown, none left out.
  TempDir stranger;
  test_support::home_with_keys(stranger.path(), 8, 9);
  o.give(stranger.path(), "fam", kRouteNow);
  auto s = grove_member_relations(stranger.path(), {"fam", "missing"});
  EXPECT_EQ(s.size(), 4u);
  for (const auto& [id, rel] : s) EXPECT_EQ(whose_of_relation(rel).kind, Whose::Kind::unknown);
}

void route_status(const fs::path& home, HostPhase phase, std::uint64_t updated, std::uint32_t pid,
                  std::vector<std::string> groves) {
  hosting::HostStatusView s;
  s.phase = phase;
  s.model = "qwen3-8b";
  s.engine = "http://127.0.0.1:7001";
  s.groves = std::move(groves);
  s.updated_ms = updated;
  s.started_ms = updated;
  s.pid = pid;
  s.context = 32768;
  s.family = "Qwen3";
  s.vision = true;
  ASSERT_TRUE(files::write_private_file(hosting::host_status_path(home), hosting::host_status_to_json(s)));
}

std::uint64_t route_wall_now() { return system_wall_clock()(); }

TEST(GroveRouting, ThisComputerServesAGroupOnlyWithAFreshLiveServingStatus) {
  TempDir d;
  const std::uint32_t self = std::uint32_t(::getpid());
  // A hosting process that ended but isn't collected yet: signal 0 still reaches it.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(ended), &info, WEXITED | WNOWAIT), 0);
  struct Case {
    HostPhase phase;
    std::uint64_t age_ms;
    std::uint32_t pid;
    std::vector<std::string> groves;
    bool serving;
  };
  const std::vector<Case> cases = {
      {HostPhase::Serving, 1'000, self, {"fam"}, true},
      {HostPhase::Paused, 1'000, 0, {"work", "fam"}, true},
      {HostPhase::Serving, 91'000, self, {"fam"}, false},
      {HostPhase::Serving, 1'000, 0x7ffffff0u, {"fam"}, false},
      {HostPhase::Starting, 1'000, self, {"fam"}, false},
      {HostPhase::Serving, 1'000, self, {"Fam"}, false},
      {HostPhase::Serving, 1'000, std::uint32_t(ended), {"fam"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    route_status(d.path(), c.phase, route_wall_now() - c.age_ms, c.pid, c.groves);
    auto current = host_serving_groups(d.path(), {"fam"});
    EXPECT_EQ(current.has_value(), c.serving) << i;
    if (current) {
      EXPECT_EQ(current->model, "qwen3-8b");
    }
  }
  ::waitpid(ended, nullptr, 0);
  fs::remove(hosting::host_status_path(d.path()));
  EXPECT_FALSE(host_serving_groups(d.path(), {"fam"}));
}

TEST(GroveRouting, TheRoutingStateLeavesOutAGroupWhoseListRanOutAndNamesIt) {
  RouteOwner o({"fam", "old"});
  TempDir m;
  test_support::home_with_keys(m.path(), 5, 3);
  const rings::Roster roster = grove_roster_decode(grove_state_load(o.home, "fam").value()).value();
  const std::uint64_t now = kRouteNow + 3'600'000;
  const NodeId tower = seeded_id(2), laptop = seeded_id(4), phone = seeded_id(6);
  o.give(m.path(), "fam", kRouteNow, net::address_text(route_addr(tower, 2000)));
  // "old" was taken so long ago that its list ran out 11 minutes before now; "late" 9 minutes.
  o.give(m.path(), "old", now - roster.lifetime_ms - 11 * 60'000);
  ASSERT_TRUE(fs::copy_file(grove_file_path(m.path(), "old").value(), m.path() / "groves" / "late.json"));
  {
    GroveState late = grove_state_load(m.path(), "late").value();
    late.list_since_ms = now - roster.lifetime_ms - 9 * 60'000;
    ASSERT_TRUE(grove_state_save(m.path(), "late", late));
  }
  route_status(m.path(), HostPhase::Serving, route_wall_now(), std::uint32_t(::getpid()), {"fam"});
  std::map<NodeId, net::EndpointAddress> seen;
  seen[laptop] = route_addr(laptop, 4444);
  std::vector<std::string> names = {"old", "fam"};
  auto built = grove_routing_state_build(m.path(), nullptr, names, seen, [now] { return now; });
  ASSERT_TRUE(built) << built.error().text();
  const RoutingState& g = **built;
  ASSERT_TRUE(g.note);
  EXPECT_TRUE(g.note->starts_with("private group old is waiting for tower: its list of members ran out ")) << *g.note;
  const auto addrs = whereabouts_snapshot(*g.whereabouts);
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_EQ(addrs[0], route_addr(tower, 2000)) << "the owner's computer, from the group's owner_addr";
  EXPECT_EQ(addrs[1], route_addr(laptop, 4444)) << "a seen address wins";
  EXPECT_EQ(addrs[2], route_addr(phone, 0)) << "no address known: the node id alone";
  EXPECT_EQ(g.member_labels.at(phone), "phone");
  EXPECT_EQ(whose_of(g, phone), (Whose{Whose::Kind::friend_, "ana"}));
  EXPECT_EQ(whose_of(g, seeded_id(9)).kind, Whose::Kind::unknown);
  ASSERT_TRUE(g.current);
  EXPECT_EQ(g.current->model, "qwen3-8b");
  EXPECT_EQ(g.current_family, "qwen3");
  EXPECT_EQ(g.current_window, 32768u);
  EXPECT_EQ(g.current_vision, true);
  EXPECT_FALSE(g.whereabouts->finder);

  // Nine minutes is within the grace: its members are kept and there is no note.
  std::vector<std::string> late = {"late"};
  auto kept = grove_routing_state_build(m.path(), nullptr, late, {}, [now] { return now; });
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)->note);
  EXPECT_EQ(whereabouts_snapshot(*(*kept)->whereabouts).size(), 3u);
  EXPECT_FALSE((*kept)->current) << "this computer serves fam, not late";
  EXPECT_FALSE((*kept)->current_vision);
  // A group this computer isn't in ends the building with its words.
  std::vector<std::string> missing = {"fam", "away"};
  auto refused = grove_routing_state_build(m.path(), nullptr, missing, {}, [now] { return now; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this computer is in no private group called away: tovrin group lists the ones it's in");
  // A damaged roster hasn't run out, so it isn't passed over: its words end the building.
  {
    GroveState damaged = grove_state_load(m.path(), "late").value();
    damaged.roster = "not a roster";
    ASSERT_TRUE(grove_state_save(m.path(), "late", damaged));
  }
  std::vector<std::string> with_damaged = {"fam", "late"};
  auto broken = grove_routing_state_build(m.path(), nullptr, with_damaged, {}, [now] { return now; });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "the stored roster is damaged: it isn't URL-safe base64");
  // Counted as not run out, the damaged group is kept while the later groups are
  // loaded: a later group not kept here is what the members' list fails with.
  auto later_missing = grove_live_members(m.path(), {"late", "away"}, now);
  ASSERT_FALSE(later_missing);
  EXPECT_EQ(later_missing.error().text(),
            "this computer is in no private group called away: tovrin group lists the ones it's in");
}

TEST(GroveRouting, TheGroupsMembersAreListedOnceInTheirFirstGroupsPlaceWithoutThisComputer) {
  RouteOwner o({"fam"});
  // "work": this computer, ana's phone (also in fam) and a nas (node 8).
  ASSERT_TRUE(grove_create(o.home, "work", "tower", kRouteNow));
  test_support::admit(o.home, "work", 6, "phone", "ana", kRouteNow);
  test_support::admit(o.home, "work", 8, "nas", std::nullopt, kRouteNow);
  struct Case {
    std::vector<std::string> groups;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {{"fam"}, {"desk", "laptop", "phone"}},
      {{"work", "fam"}, {"phone", "nas", "desk", "laptop"}},
      {{"fam", "work"}, {"desk", "laptop", "phone", "nas"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto members = net_group_members(o.home, c.groups);
    ASSERT_TRUE(members) << members.error().text();
    std::vector<std::string> labels;
    for (const auto& m : *members) labels.push_back(m.label);
    EXPECT_EQ(labels, c.labels) << c.groups.size();
  }
  auto with_friend = net_group_members(o.home, {"work"});
  ASSERT_TRUE(with_friend);
  EXPECT_EQ(with_friend->front().node, seeded_id(6));
  EXPECT_EQ(with_friend->front().friend_name, "ana");

  // A group not kept here, or one damaged roster, fails the whole list.
  auto missing = net_group_members(o.home, {"fam", "away"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "this computer is in no private group called away: tovrin group lists the ones it's in");
  {
    GroveState damaged = grove_state_load(o.home, "work").value();
    damaged.roster = "not a roster";
    ASSERT_TRUE(grove_state_save(o.home, "work", damaged));
  }
  auto broken = net_group_members(o.home, {"fam", "work"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "the stored roster is damaged: it isn't URL-safe base64");
}

TEST_F(WhereaboutsTest, AFailedComputerIsForgottenMarkedAndLookedFor) {
  auto finder = std::make_shared<CountingFinder>();
  auto grove = std::make_shared<RoutingState>();
  grove->whereabouts = std::make_shared<Whereabouts>();
  grove->whereabouts->finder = finder;
  auto ran = rt->block_on([&]() -> Task<Status> {
    net::SecretKey key{};
    randombytes_buf(key.data(), key.size());
    std::vector<std::string> none;
    auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
    net::NetEndpoint ep = TOVRIN_CO_TRY(std::move(bound));
    grove->host_client = net::peer_client_host(net::EndpointSlot(ep));
    co_await pool_find_again(grove, std::nullopt);
    ep.close();
    co_return Status{};
  }());
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_FALSE(grove->whereabouts->changed.load()) << "no computer named: nothing is touched";
  whereabouts_mark_answered(*grove->whereabouts, seeded_id(4));
  ran = rt->block_on([&]() -> Task<Status> {
    co_await pool_find_again(grove, seeded_id(4));
    co_return Status{};
  }());
  EXPECT_TRUE(grove->whereabouts->changed.load());
  EXPECT_EQ(finder->searches, 1);
}

}  // namespace
}  // namespace tovrin::app::groups
