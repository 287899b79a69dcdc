// Opening a private group for routing over real loopback endpoints: the notes
// for the person, addresses heard on the local network kept only once a dial
// proved them, the places' cache, and the model a question settles on.
#include "cli/app/groups/grove_open.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/encodings.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "testing/groups/member_host.hpp"
#include "network/net/mdns_fake_bus.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::MemberScript;
using testing::ScriptedMemberHost;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kOpenNow = 1'800'000'000'000;

// Hears fixed addresses at once.
class HeardFinder final : public LocalFinder {
 public:
  std::map<NodeId, net::EndpointAddress> heard;
  int searches = 0;
  Task<std::map<NodeId, net::EndpointAddress>> find(std::set<NodeId> wanted) override {
    ++searches;
    std::map<NodeId, net::EndpointAddress> out;
    for (const auto& [id, addr] : heard)
      if (wanted.contains(id)) out.emplace(id, addr);
    co_return out;
  }
};

// A UDP port on loopback that takes every packet and never answers: a computer
// that is frozen.
struct SilentPort {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  net::EndpointAddress addr(const NodeId& id) const {
    net::EndpointAddress a;
    a.id = id;
    a.direct = {net::UdpAddr(boost::asio::ip::make_address("127.0.0.1"), socket.local_endpoint().port())};
    return a;
  }
};

// The owner (account 1, node 2) made "fam" with desk (node 3, this computer's
// member), laptop (4) and ana's phone (6); desk keeps the group with the
// owner's address at `owner_addr`.
struct OpenHomes {
  TempDir dir;
  fs::path owner = dir.path() / "owner";
  fs::path desk = dir.path() / "desk";
  OpenHomes() {
    test_support::home_with_keys(owner, 1, 2);
    EXPECT_TRUE(grove_create(owner, "fam", "tower", kOpenNow));
    test_support::admit(owner, "fam", 3, "desk", std::nullopt, kOpenNow);
    test_support::admit(owner, "fam", 4, "laptop", std::nullopt, kOpenNow);
    test_support::admit(owner, "fam", 6, "phone", "ana", kOpenNow);
    test_support::home_with_keys(desk, 5, 3);
  }
  void desk_keeps(std::uint64_t since, const std::string& owner_addr) const {
    GroveState state = grove_state_load(owner, "fam").value();
    state.invites.clear();
    state.joins.clear();
    state.list_since_ms = since;
    state.owner_addr = owner_addr;
    ASSERT_TRUE(grove_state_save(desk, "fam", state));
  }
};

class GroveOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 4})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(GroveOpenTest, AGroupOfOneOpensAtOnceWithNoNoteAndKeepsItsEndpoint) {
  TempDir d;
  test_support::home_with_keys(d.path(), 1, 2);
  ASSERT_TRUE(grove_create(d.path(), "solo", "tower", test_support::wall_ms()));
  auto finder = std::make_shared<HeardFinder>();
  auto got = rt->block_on([&]() -> Task<Result<GroveOpened>> {
    GroveOpenParts parts;
    parts.finder = finder;
    co_return co_await grove_open("solo", d.path(), net::RelayMode::off, parts);
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->note);
  EXPECT_EQ(finder->searches, 0) << "nobody else to look for";
  EXPECT_TRUE(whereabouts_snapshot(*got->grove->whereabouts).empty());
  ASSERT_TRUE(got->grove->endpoint);
  EXPECT_FALSE(net::kept_current(*got->grove->endpoint).is_closed());
  EXPECT_TRUE(got->grove->whereabouts->finder == finder);
  auto missing = rt->block_on([&]() -> Task<Result<GroveOpened>> {
    co_return co_await grove_open("away", d.path(), net::RelayMode::off);
  }());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "this computer is in no private group called away: tovrin group lists the ones it's in");
  (void)rt->block_on([&]() -> Task<Status> {
    co_await grove_close(got->grove);
    co_return Status{};
  }());
  EXPECT_FALSE(got->grove->endpoint);
}

// The owner's computer is frozen: the group opens with the note; the laptop,
// heard on the local network where it answers, is remembered; the phone, heard
// where nothing answers, is not; questions settle on what the laptop serves.
TEST_F(GroveOpenTest, AFrozenOwnerGivesANoteAndOnlyProvenAddressesAreRemembered) {
  OpenHomes h;
  SilentPort silent;
  h.desk_keeps(test_support::wall_ms(), net::address_text(silent.addr(seeded_id(2))));
  auto finder = std::make_shared<HeardFinder>();
  struct Seen {
    std::optional<std::string> note;
    std::string chosen;
    std::string refused;
    std::size_t asked = 0;
  };
  auto got = rt->block_on([&]() -> Task<Result<Seen>> {
    net::SecretKey laptop_key{};
    laptop_key.fill(4);
    auto started = co_await ScriptedMemberHost::start(laptop_key);
    auto laptop = TOVRIN_CO_TRY(std::move(started));
    MemberScript s;
    s.body = R"({"data":[{"id":"m","context_length":8192}]})";
    laptop->script(s);
    finder->heard[laptop->id()] = laptop->addr();
    finder->heard[seeded_id(6)] = silent.addr(seeded_id(6));
    GroveOpenParts parts;
    parts.finder = finder;
    auto placed = co_await talk_resolve_group_place(h.desk, "fam", std::nullopt, net::RelayMode::off, parts);
    GroupQuestionPlace place = TOVRIN_CO_TRY(std::move(placed));
    Seen seen;
    seen.note = place.note;
    seen.chosen = place.model;
    co_await grove_close(place.grove);
    parts.finder = finder;
    auto wrong = co_await talk_resolve_group_place(h.desk, "fam", std::string("M"), net::RelayMode::off, parts);
    seen.refused = wrong ? std::string("settled") : wrong.error().text();
    seen.asked = laptop->models_asked();
    laptop->stop();
    co_return seen;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->note, "private group fam: using the list of members this computer has; its owner's computer didn't "
                       "answer");
  EXPECT_EQ(got->chosen, "m");
  EXPECT_EQ(got->refused, "no computer in private group fam serves M right now; it serves m");
  EXPECT_EQ(got->asked, 2u);
  const GroveState kept = grove_state_load(h.desk, "fam").value();
  EXPECT_TRUE(kept.seen.contains(hex_encode(seeded_id(4))));
  EXPECT_FALSE(kept.seen.contains(hex_encode(seeded_id(6)))) << "heard, but no dial reached it there";
}

// While the owner's computer is asked for the list of members, the members
// are asked for their own signed lists at once: opening alone, before any
// model is looked up, has asked the laptop; the owner's silence is the note.
TEST_F(GroveOpenTest, OpeningAsksTheMembersForTheirListsBesideTheOwner) {
  OpenHomes h;
  SilentPort silent;
  h.desk_keeps(test_support::wall_ms(), net::address_text(silent.addr(seeded_id(2))));
  auto got = rt->block_on([&]() -> Task<Result<std::pair<std::optional<std::string>, std::vector<std::string>>>> {
    net::SecretKey laptop_key{};
    laptop_key.fill(4);
    auto started = co_await ScriptedMemberHost::start(laptop_key);
    auto laptop = TOVRIN_CO_TRY(std::move(started));
    auto finder = std::make_shared<HeardFinder>();
    finder->heard[laptop->id()] = laptop->addr();
    GroveOpenParts parts;
    parts.finder = finder;
    auto opened = co_await grove_open("fam", h.desk, net::RelayMode::off, parts);
    GroveOpened grove = TOVRIN_CO_TRY(std::move(opened));
    std::vector<std::string> log = laptop->log();
    co_await grove_close(grove.grove);
    laptop->stop();
    co_return std::pair(grove.note, log);
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first, "private group fam: using the list of members this computer has; its owner's computer didn't "
                        "answer");
  const std::vector<std::string>& log = got->second;
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("POST /v1/groves/lists "); }))
      << (log.empty() ? std::string("nothing asked") : log.front());
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("GET /v1/models "); }));
}

// Tells when it is asked, then hears nothing until the search is dropped.
class StuckFinder final : public LocalFinder {
 public:
  Watch<bool> asked{false};
  Task<std::map<NodeId, net::EndpointAddress>> find(std::set<NodeId>) override {
    asked.set(true);
    Watch<bool> never{false};
    (void)co_await never.wait_until([](bool b) { return b; });
    co_return std::map<NodeId, net::EndpointAddress>{};
  }
};

// The network as a keeper watches it: tells when the keeper listens, and when
// its listening ends (the keeper stopped).
class ListenedMonitor final : public net::NetworkMonitor {
 public:
  Watch<bool> listened{false};
  Watch<bool> ended{false};
  Task<bool> next() override {
    listened.set(true);
    struct Ends {
      Watch<bool>& ended;
      ~Ends() { ended.set(true); }
    } ends{ended};
    Watch<bool> never{false};
    (void)co_await never.wait_until([](bool b) { return b; });
    co_return false;
  }
};

// An opening dropped midway (a caller's time limit ran out while it searched)
// takes its endpoint's keeper with it: one left running would keep the
// endpoint, and this computer's node key at its relay, for the rest of the
// session, beside the next opening's.
TEST_F(GroveOpenTest, AnOpeningDroppedMidwayStopsItsKeeper) {
  OpenHomes h;
  h.desk_keeps(test_support::wall_ms(), "");
  auto finder = std::make_shared<StuckFinder>();
  auto monitor = std::make_shared<ListenedMonitor>();
  auto got = rt->block_on([&]() -> Task<Result<bool>> {
    GroveOpenParts parts;
    parts.finder = finder;
    parts.monitor = monitor;
    auto opening = [](fs::path home, GroveOpenParts p) -> Task<Result<GroveOpened>> {
      co_return co_await grove_open("fam", std::move(home), net::RelayMode::off, std::move(p));
    };
    auto under_way = [](std::shared_ptr<StuckFinder> f, std::shared_ptr<ListenedMonitor> m) -> Task<void> {
      (void)co_await f->asked.wait_until([](bool b) { return b; });
      (void)co_await m->listened.wait_until([](bool b) { return b; });
    };
    auto opened = co_await race_with(opening(h.desk, parts), under_way(finder, monitor), Error("dropped"));
    if (opened) {
      co_await grove_close(opened->grove);
      co_return fail("the opening ended before it was dropped");
    }
    auto ends = [](std::shared_ptr<ListenedMonitor> m) -> Task<Result<bool>> {
      co_return co_await m->ended.wait_until([](bool b) { return b; });
    };
    auto ended = co_await with_timeout(ends(monitor), std::chrono::seconds(20));
    co_return ended.has_value();
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got) << "the keeper went on after its opening was dropped";
}

// A list that ran out: its members aren't asked, and the answer is the lapse.
TEST_F(GroveOpenTest, AListThatRanOutIsTheAnswerAndNoMemberIsAsked) {
  OpenHomes h;
  SilentPort silent;
  const rings::Roster roster = grove_roster_decode(grove_state_load(h.owner, "fam").value()).value();
  h.desk_keeps(test_support::wall_ms() - roster.lifetime_ms - 11 * 60'000,
               net::address_text(silent.addr(seeded_id(2))));
  auto got = rt->block_on([&]() -> Task<Result<std::pair<std::string, std::size_t>>> {
    net::SecretKey laptop_key{};
    laptop_key.fill(4);
    auto started = co_await ScriptedMemberHost::start(laptop_key);
    auto laptop = TOVRIN_CO_TRY(std::move(started));
    auto finder = std::make_shared<HeardFinder>();
    finder->heard[laptop->id()] = laptop->addr();
    GroveOpenParts parts;
    parts.finder = finder;
    auto placed = co_await talk_resolve_group_place(h.desk, "fam", std::nullopt, net::RelayMode::off, parts);
    const std::size_t asked = laptop->models_asked();
    laptop->stop();
    co_return std::pair(placed ? std::string("settled") : placed.error().text(), asked);
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->first.starts_with("private group fam is waiting for tower: its list of members ran out ")) << got->first;
  EXPECT_TRUE(got->first.ends_with(", and that computer renews it when it's next online. This computer still works for "
                                   "you."))
      << got->first;
  EXPECT_EQ(got->second, 0u);
}

TEST_F(GroveOpenTest, ThePlacesOpenEachGroupOnceAndRefuseOthers) {
  TempDir d;
  test_support::home_with_keys(d.path(), 1, 2);
  ASSERT_TRUE(grove_create(d.path(), "solo", "tower", test_support::wall_ms()));
  GroveCache cache(d.path(), net::RelayMode::off);
  auto got = rt->block_on([&]() -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    // Looking a group up opens nothing: it is there once it was opened.
    out.push_back(co_await cache.find("solo") ? "found before" : "not open");
    auto first = co_await cache.get("solo");
    auto second = co_await cache.get("solo");
    out.push_back(first && second && *first == *second ? "same" : "different");
    auto found = co_await cache.find("solo");
    out.push_back(found && first && *found == *first ? "found" : "not found");
    auto other = co_await cache.get("Solo");
    out.push_back(other ? "opened" : other.error().text());
    if (first) co_await grove_close(*first);
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"not open", "same", "found",
                                            "you're in no private group named Solo: /group lists yours"}));
  EXPECT_EQ(cache.opened(), 1u);
  EXPECT_FALSE(cache.take_note("solo")) << "a group of one opens with nothing to say";
}

// The places' cache keeps what the opening had to say (the owner's computer
// silent) for the start to tell once; a group opened with nothing to say has none.
TEST_F(GroveOpenTest, ThePlacesKeepTheOpeningsNoteToTellOnce) {
  OpenHomes h;
  SilentPort silent;
  h.desk_keeps(test_support::wall_ms(), net::address_text(silent.addr(seeded_id(2))));
  GroveCache cache(h.desk, net::RelayMode::off);
  auto got = rt->block_on([&]() -> Task<Result<std::vector<std::optional<std::string>>>> {
    GroveOpenParts parts;
    parts.finder = std::make_shared<HeardFinder>();
    auto opened = co_await cache.get("fam", parts);
    OpenGrove grove = TOVRIN_CO_TRY(std::move(opened));
    std::vector<std::optional<std::string>> notes;
    notes.push_back(cache.take_note("fam"));
    notes.push_back(cache.take_note("fam"));
    co_await grove_close(grove);
    co_return notes;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::optional<std::string>>{
                      "private group fam: using the list of members this computer has; its owner's computer didn't "
                      "answer",
                      std::nullopt}));
}

// The local-network finder hears the wanted computers' host records and gives
// each one's direct addresses under its node id; others are not reported.
TEST(GroveMdnsFinder, FindsOnlyTheWantedComputersWithTheirAddresses) {
  net::MdnsFakeBus bus;
  auto node_of = [](std::uint8_t seed) {
    net::SecretKey s{};
    s.fill(seed);
    return net::node_id_of(s);
  };
  const NodeId wanted = node_of(31), other = node_of(32);
  auto a = net::mdns_announce_host({wanted, {net::UdpAddr(boost::asio::ip::address_v4::any(), 47001)}},
                                   bus.computer({"10.0.0.7"}));
  auto b = net::mdns_announce_host({other, {net::UdpAddr(boost::asio::ip::address_v4::any(), 47002)}},
                                   bus.computer({"10.0.0.8"}));
  ASSERT_TRUE(a && b);
  auto finder = grove_mdns_finder(std::chrono::seconds(5), bus.computer({"10.0.0.2"}));
  auto rt = std::move(*Runtime::create({2, 2}));
  auto found = rt->block_on([&]() -> Task<Result<std::map<NodeId, net::EndpointAddress>>> {
    std::set<NodeId> one;
    one.insert(wanted);
    co_return co_await finder->find(std::move(one));
  }());
  rt->shutdown();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const net::EndpointAddress& addr = found->at(wanted);
  EXPECT_EQ(addr.id, wanted);
  EXPECT_TRUE(addr.relays.empty());
  ASSERT_EQ(addr.direct.size(), 1u);
  EXPECT_EQ(addr.direct[0], net::UdpAddr(boost::asio::ip::make_address("10.0.0.7"), 47001));
}

}  // namespace
}  // namespace tovrin::app::groups
