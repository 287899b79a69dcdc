// Friends on a host: the People table from the group files, hours, speeds,
// listed model files and a friend's view of the model list.
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/friends_state.hpp"
#include "cli/app/groups/grove_models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/encodings.hpp"

#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kFriendsNow = 1'800'000'000'000;

// This computer (node 2) owning "a" and "b"; `hours` given on the owner's lists.
void friends_owner_groups(const fs::path& home) {
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "a", "desk", kFriendsNow));
  ASSERT_TRUE(grove_create(home, "b", "desk", kFriendsNow));
  test_support::admit(home, "a", 3, "laptop", std::nullopt, kFriendsNow);
  test_support::admit(home, "a", 4, "ana-phone", "ana", kFriendsNow);
  test_support::admit(home, "b", 4, "ana-phone", "ana", kFriendsNow);
  test_support::admit(home, "b", 5, "bob-pc", "bob", kFriendsNow);
  ASSERT_TRUE(grove_friend_hours_set(home, "a", "ana", 600, 3600, kFriendsNow));
  ASSERT_TRUE(grove_friend_hours_set(home, "b", "ana", 1200, 1800, kFriendsNow));
}

TEST(Friends, ThePeopleOfTheServedGroupsComeFromTheirRosters) {
  TempDir dir;
  friends_owner_groups(dir.path());
  People p = grove_peer_names(dir.path(), {"a", "b"}, kFriendsNow);
  EXPECT_EQ(p.own, (std::set<NodeId>{seeded_id(2), seeded_id(3)}));
  EXPECT_EQ(p.labels, (std::map<NodeId, std::string>{{seeded_id(4), "ana"}, {seeded_id(5), "bob"}}));
  // A friend in two groups takes the larger of each number.
  EXPECT_EQ(p.hours.at("ana"), std::pair(1200u, 3600u));
  // A list that names a friend twice gives them its first entry there, as the
  // hours command reads it; the larger across groups still stands.
  std::vector<LoadedGroup> loaded = grove_groups_read(dir.path());
  ASSERT_EQ(loaded.size(), 2u);
  loaded[1].roster.hours.push_back(rings::RosterHours{"ana", 3000, 80'000});
  loaded[1].roster.hours.push_back(rings::RosterHours{"cy", 300, 600});
  loaded[1].roster.hours.push_back(rings::RosterHours{"cy", 2400, 7200});
  const People twice = grove_peer_names_of(loaded, {"a", "b"}, seeded_id(2), kFriendsNow);
  EXPECT_EQ(twice.hours.at("ana"), std::pair(1200u, 3600u));
  EXPECT_EQ(twice.hours.at("cy"), std::pair(300u, 600u));
  // Only the served groups' computers are labelled.
  People only_a = grove_peer_names(dir.path(), {"a"}, kFriendsNow);
  EXPECT_EQ(only_a.labels.count(seeded_id(5)), 0u);
  // No node key to read: nothing at all.
  EXPECT_EQ(grove_peer_names(dir.path() / "elsewhere-file", {"a"}, kFriendsNow), People{});
}

TEST(Friends, OnAFriendsComputerTheOwnersAndOtherFriendsAreNamed) {
  TempDir dir;
  const fs::path owner = dir.path() / "o";
  friends_owner_groups(owner);
  // Ana's phone (node 4, account 6) holds group b, where it is "ana"'s and bob is another friend.
  const fs::path ana = dir.path() / "ana";
  test_support::home_with_keys(ana, 6, 4);
  ASSERT_TRUE(grove_state_save(ana, "b", grove_state_load(owner, "b").value()));
  People p = grove_peer_names(ana, {"b"}, kFriendsNow);
  EXPECT_EQ(p.own, std::set<NodeId>{seeded_id(4)});
  EXPECT_EQ(p.labels.at(seeded_id(2)), "the owner of b");
  EXPECT_EQ(p.labels.at(seeded_id(5)), "bob, in b");
  // When Ana's own group names the owner's computer, that name is used.
  ASSERT_TRUE(grove_create(ana, "mine", "phone", kFriendsNow));
  test_support::admit(ana, "mine", 2, "x", "carl", kFriendsNow);
  p = grove_peer_names(ana, {"b"}, kFriendsNow);
  EXPECT_EQ(p.labels.at(seeded_id(2)), "carl");
}

TEST(Friends, HoursAndSpeedsHaveTheirDefaultsAndLimits) {
  Friends f(seeded_id(2), std::nullopt, [] { return kFriendsNow; });
  People p;
  p.hours["big"] = {5000, 100'000};
  p.labels[seeded_id(3)] = "big";
  friends_set_people(f, p);
  EXPECT_EQ(friends_hours_limits(f, "big"), std::pair(3600u, 86'400u));
  EXPECT_EQ(friends_hours_limits(f, "none"), std::pair(900u, 14'400u));
  EXPECT_EQ(friends_label(f, seeded_id(3)), "big");
  EXPECT_FALSE(friends_label(f, seeded_id(4)));
  const proto::Rates listed{100, 10, 5};
  friends_set_speeds(f, 0, 50);
  EXPECT_EQ(friends_speeds(f, listed).read_per_s, 100);
  friends_set_speeds(f, 200, 20);
  const Speeds s = friends_speeds(f, listed);
  EXPECT_EQ(s.read_per_s, 200);
  EXPECT_EQ(s.write_per_s, 20);
  EXPECT_EQ(s.cached_ms, 5);
}

TEST(Friends, AFriendSeesNoModelWhoseFileIsntListed) {
  proto::ModelList list;
  proto::ListedFile with_vision;
  with_vision.sha256 = std::string(64, 'a');
  with_vision.rates = proto::Rates{100, 10, 1};
  with_vision.vision = proto::Vision{"v", std::string(64, 'b'), 1};
  proto::ListedFile borrowing;
  borrowing.sha256 = std::string(64, 'c');
  borrowing.rates_of = std::string(64, 'a');
  list.files = {with_vision, borrowing};
  EXPECT_TRUE(model_list_listed(list, " " + std::string(64, 'A') + "\n", std::nullopt));
  EXPECT_TRUE(model_list_listed(list, std::string(64, 'a'), std::string(64, 'B')));
  EXPECT_FALSE(model_list_listed(list, std::string(64, 'a'), std::string(64, 'd')));
  EXPECT_FALSE(model_list_listed(list, std::string(64, 'c'), std::string(64, 'b')));
  EXPECT_EQ(model_list_rates(list, std::string(64, 'c'))->read_per_s, 100);

  Friends f(seeded_id(2), std::nullopt, [] { return kFriendsNow; });
  People p;
  p.labels[seeded_id(3)] = "ana";
  friends_set_people(f, p);
  const std::string body = R"({"data":[{"id":"t"}],"object":"list"})";
  const std::optional<std::string> unlisted = std::string(64, 'e');
  // Pending: no model, no reason yet.
  friends_set_vision(f, {VisionState::Kind::pending, {}});
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 2, seeded_id(3), body), R"({"data":[],"object":"list"})");
  friends_set_vision(f, {VisionState::Kind::none, {}});
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 2, seeded_id(3), body),
            R"({"data":[],"object":"list","tovrin_hidden":"not_listed"})");
  EXPECT_TRUE(model_entry_hidden(json::Json::parse(friends_models_filter(f, list, unlisted, 2, seeded_id(3), body))));
  // A repeated key is JSON too: the models don't get past in it.
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 2, seeded_id(3),
                                  R"({"data":[{"id":"t"}],"data":[{"id":"t"}],"object":"list"})"),
            R"({"data":[],"object":"list","tovrin_hidden":"not_listed"})");
  // A listed file, someone who isn't a friend, or a body that isn't a list: unchanged.
  EXPECT_EQ(friends_models_filter(f, list, std::string(64, 'a'), 2, seeded_id(3), body), body);
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 1, seeded_id(3), body), body);
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 2, seeded_id(4), body), body);
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 2, seeded_id(3), "not json"), "not json");
  EXPECT_EQ(friends_models_filter(f, list, unlisted, 2, seeded_id(3), R"({"data":{}})"), R"({"data":{}})");
}

TEST(Friends, TheBuiltInListGivesTheRatesOfAListedFile) {
  const proto::ModelList& list = proto::compiled_model_list();
  auto r = model_list_rates(list, "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->read_per_s, 442);
  EXPECT_DOUBLE_EQ(r->cached_ms, 0.02);
  EXPECT_DOUBLE_EQ(r->write_per_s, 75.8);
  EXPECT_FALSE(model_list_rates(list, std::string(64, '0')));
}

TEST(Friends, HostingStartReadsTheMeasuredSpeedsOfTheServedFile) {
  TempDir dir;
  friends_owner_groups(dir.path());
  testing::write_file(dir.path() / "m.gguf", "x");
  testing::write_file(dir.path() / "measured.json",
                      R"({"at_ms":1,"took_ms":1,"gpu_bytes":0,"models":[{"name":"o","file":"/elsewhere.gguf","read_per_s":1,"write_per_s":1},)"
                      R"({"name":"m","file":")" + (dir.path() / "." / "m.gguf").string() +
                          R"(","read_per_s":300.5,"write_per_s":30}]})");
  auto f = friends_open_for_hosting(dir.path(), {"a"}, dir.path() / "m.gguf", true);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(friends_speeds(*f->friends, {1, 1, 0}).read_per_s, 300.5);
  EXPECT_EQ(f->friends->vision().kind, VisionState::Kind::pending);
  EXPECT_EQ(friends_label(*f->friends, seeded_id(4)), "ana");
  // A file that isn't a measured.json (here without its took_ms) leaves the list's rates.
  testing::write_file(dir.path() / "measured.json",
                      R"({"at_ms":1,"gpu_bytes":0,"models":[{"name":"m","file":")" + (dir.path() / "m.gguf").string() +
                          R"(","read_per_s":300.5,"write_per_s":30}]})");
  auto unread = friends_open_for_hosting(dir.path(), {"a"}, dir.path() / "m.gguf", false);
  ASSERT_TRUE(unread) << unread.error().text();
  EXPECT_EQ(friends_speeds(*unread->friends, {1, 1, 0}).read_per_s, 1);
  // A measurement with only one of the two speeds leaves the list's rates too.
  testing::write_file(dir.path() / "measured.json",
                      R"({"at_ms":1,"took_ms":1,"gpu_bytes":0,"models":[{"name":"m","file":")" +
                          (dir.path() / "m.gguf").string() + R"(","read_per_s":300.5}]})");
  auto half = friends_open_for_hosting(dir.path(), {"a"}, dir.path() / "m.gguf", false);
  ASSERT_TRUE(half) << half.error().text();
  EXPECT_EQ(friends_speeds(*half->friends, {1, 1, 0}).read_per_s, 1);
}

TEST(FriendsState, OneLoadedForAHomeKeepsItsUseInFriendsHoursThereAndANewOneWritesNothing) {
  TempDir dir;
  const HoursUsed before{{"ana", Use{600.5, 1'000, 20'000, 30.0}}};
  ASSERT_TRUE(friends_hours_write(dir.path(), before));
  const auto system_ms = [] {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t start = system_ms();
  FriendsState loaded = friends_state_load(dir.path(), seeded_id(2));
  EXPECT_EQ(loaded.friends->me(), hex_encode(seeded_id(2)));
  EXPECT_EQ(loaded.hours->used(), before);
  EXPECT_EQ(loaded.hours->home(), dir.path());
  EXPECT_GE(loaded.hours->now_ms(), start) << "the system clock";
  EXPECT_GE(loaded.friends->now_ms(), start);
  ASSERT_TRUE(loaded.hours->take("bob", 900, 14'400, 10, 10).granted);
  EXPECT_EQ(friends_hours_load(dir.path()).count("bob"), 1u) << "a change is written to friends-hours.json";
  // A file that doesn't read gives an empty record.
  testing::write_file(dir.path() / "friends-hours.json", "{\"friends\":");
  EXPECT_TRUE(friends_state_load(dir.path(), seeded_id(2)).hours->used().empty());

  // Made new: no home, no identifier, one clock for both halves, and nothing written anywhere.
  TempDir cwd;
  const fs::path was = fs::current_path();
  fs::current_path(cwd.path());
  auto now = std::make_shared<std::atomic<std::uint64_t>>(kFriendsNow);
  FriendsState fresh = friends_state_new({}, [now] { return now->load(); });
  EXPECT_EQ(fresh.friends->me(), "");
  EXPECT_FALSE(fresh.friends->home());
  EXPECT_FALSE(fresh.hours->home());
  EXPECT_TRUE(fresh.hours->used().empty());
  EXPECT_EQ(fresh.friends->people(), People{});
  now->store(kFriendsNow + 60'000);
  EXPECT_EQ(fresh.friends->now_ms(), kFriendsNow + 60'000);
  EXPECT_EQ(fresh.hours->now_ms(), kFriendsNow + 60'000);
  ASSERT_TRUE(fresh.hours->take("ana", 900, 14'400, 10, 10).granted);
  EXPECT_EQ(fresh.hours->used().count("ana"), 1u);
  fs::current_path(was);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
}  // namespace tovrin::app::groups
