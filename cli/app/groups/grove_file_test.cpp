// The group files: names, the strict reading, the whole-file writer and its
// lock, a new group, members' addresses, and the computers a stored roster admits.
#include "cli/app/groups/grove_file.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/encodings.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "network/net/node_key.hpp"
#include "network/rings-core/crypto.hpp"
#include "testing/run.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

rings::KeyPair grove_test_key(std::uint8_t fill) {
  rings::Fixed<32> seed{};
  seed.fill(fill);
  return rings::KeyPair::from_seed(seed);
}

NodeId grove_test_id(const rings::KeyPair& k) {
  NodeId id{};
  std::copy(k.public_key().begin(), k.public_key().end(), id.begin());
  return id;
}

// A signed version 2 roster owned by `self`, with members as given (node key, friend).
std::string grove_test_file(const rings::KeyPair& self,
                            const std::vector<std::pair<rings::KeyPair, std::optional<std::string>>>& others,
                            std::uint64_t now_ms, std::uint64_t list_since_ms) {
  const rings::KeyPair account = grove_test_key(9);
  rings::RosterMember owner{self.public_key(), "this computer", "", now_ms, std::nullopt};
  rings::Roster roster = rings::roster_new(rings::Id16{}, "fam", account.public_key(), owner, now_ms);
  for (const auto& [key, friend_name] : others)
    roster.members.push_back({key.public_key(), "other", "", now_ms, friend_name});
  rings::roster_sign(roster, account);
  return fmt::format(R"({{"roster":"{}","owner_node":"{}","list_since_ms":{}}})", rings::roster_to_text(roster),
                     hex_encode(self.public_key()), list_since_ms);
}

TEST(GroveFile, NamesAreLettersDigitsDashesAndUnderscores) {
  for (std::string_view good : {"fam", "Home-2", "a_b"}) EXPECT_TRUE(grove_name_check(good)) << good;
  for (std::string_view bad : {"", "a.b", "a/b", "a b", "fé"}) {
    auto checked = grove_name_check(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().text(), "a private group's name uses letters, digits, '-' and '_'");
  }
  TempDir dir;
  EXPECT_FALSE(grove_state_load(dir.path(), "../x"));
}

TEST(GroveFile, ReadsStrictlyWithTheDefaultsOfAbsentKeys) {
  auto minimal = grove_state_parse(R"({"roster":"r","owner_node":"o"})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->owner_addr, "");
  EXPECT_TRUE(minimal->invites.empty());
  EXPECT_TRUE(minimal->seen.empty());
  EXPECT_EQ(minimal->list_since_ms, 0u);
  auto invite = grove_state_parse(
      R"({"roster":"r","owner_node":"o","invites":[{"secret_sha256":"","expires_at_ms":5,"used":false}],"extra":1})");
  ASSERT_TRUE(invite) << invite.error().text();
  EXPECT_EQ(invite->invites.at(0).tries_left, 0);
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> refused = {
      {R"({"owner_node":"o"})", "missing field `roster`"},
      {R"({"roster":"r"})", "missing field `owner_node`"},
      {R"({"roster":"r","roster":"s","owner_node":"o"})", "duplicate field `roster`"},
      {R"({"roster":"r","owner_node":"o"} x)", "invalid JSON"},
      {R"({"roster":"r","owner_node":"o","joins":[{"label":"l","node":"n","at_ms":1,"how":"mail"}]})",
       "unknown variant `mail`"},
  };
  for (const auto& c : refused) {
    auto read = grove_state_parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
  }
}

TEST(GroveFile, TheGroupsAreTheJsonFilesOfTheGroupsFolder) {
  TempDir dir;
  for (const char* name : {"b.json", "a.json", "a.json.tmp", "a.lock", ".json"}) dir.write(std::string("groves/") + name, "{}");
  EXPECT_EQ(grove_names_list(dir.path()), (std::vector<std::string>{"a", "b"}));
  auto missing = grove_state_load(dir.path(), "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "this computer is in no private group called c: tovrin group lists the ones it's in");
  // Any other failure is the system's words under the group's name alone.
  std::filesystem::create_directories(dir.path() / "groves" / "d.json");
  auto folder = grove_state_load(dir.path(), "d");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "reading private group d: " + Error::from_errno(EISDIR).text());
}

TEST(GroveFile, AllowedAndOwnComputersComeFromTheRostersThatHaventRunOut) {
  TempDir dir;
  const std::uint64_t now = 1'800'000'000'000;
  const auto self = grove_test_key(1), mine = grove_test_key(2), friends = grove_test_key(3);
  // This computer is the one of the node key file, left out of what it admits.
  test_support::home_with_keys(dir.path(), 9, 1);
  dir.write("groves/fam.json", grove_test_file(self, {{mine, std::nullopt}, {friends, "ana"}}, now, now));
  const std::vector<std::string> fam{"fam"};
  EXPECT_EQ(grove_allowed_computers(dir.path(), fam, now).value(),
            (std::set<NodeId>{grove_test_id(mine), grove_test_id(friends)}));
  EXPECT_EQ(grove_own_computers(dir.path(), fam, now),
            (std::set<NodeId>{grove_test_id(self), grove_test_id(mine)}));
  EXPECT_TRUE(grove_admits_others(dir.path(), fam));
  // Only the person's own computers: nobody else is served.
  dir.write("groves/home.json", grove_test_file(self, {{mine, std::nullopt}}, now, now));
  EXPECT_FALSE(grove_admits_others(dir.path(), {"home"}));
  // A list whose end lies more than ten minutes back admits nobody.
  const std::uint64_t later = now + rings::kRosterLifetimeMs + 600'001;
  EXPECT_TRUE(grove_allowed_computers(dir.path(), fam, later).value().empty());
  EXPECT_EQ(grove_allowed_computers(dir.path(), fam, later - 1).value().size(), 2u);
  // A damaged roster, or a group that isn't here, fails the whole call with its error.
  dir.write("groves/bad.json", R"({"roster":"v2.AAAA","owner_node":"00"})");
  auto with_bad = grove_allowed_computers(dir.path(), {"fam", "bad"}, now);
  ASSERT_FALSE(with_bad);
  EXPECT_EQ(with_bad.error().text(), "the stored roster is damaged: its bytes don't read as a roster");
  auto with_gone = grove_allowed_computers(dir.path(), {"fam", "gone"}, now);
  ASSERT_FALSE(with_gone);
  EXPECT_EQ(with_gone.error().text(), grove_state_load(dir.path(), "gone").error().text());
  EXPECT_FALSE(grove_admits_others(dir.path(), {"fam", "bad"}));
  // Hosting's start refuses them by name.
  auto damaged = grove_served_check(dir.path(), {"fam", "bad"});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "the stored roster is damaged: its bytes don't read as a roster");
  EXPECT_TRUE(grove_served_check(dir.path(), {"fam", "home"}));
}

TEST(GroveFile, AListRunsOutAtTheEarlierOfItsExpiryAndItsLifeSinceStored) {
  rings::Roster r;
  r.version = 2;
  r.expires_ms = 10'000'000;
  r.lifetime_ms = 1'000'000;
  EXPECT_FALSE(grove_list_lapsed(r, 0, 10'600'000));
  EXPECT_TRUE(grove_list_lapsed(r, 0, 10'600'001));
  EXPECT_TRUE(grove_list_lapsed(r, 5'000'000, 6'600'001));
  EXPECT_FALSE(grove_list_lapsed(r, 5'000'000, 6'600'000));
  r.version = 1;
  EXPECT_FALSE(grove_list_lapsed(r, 0, UINT64_MAX));
}

TEST(GroveFile, IsWrittenInItsKeysOrderOwnerOnlyWithoutAFinalLineEnd) {
  TempDir dir;
  GroveState state;
  state.roster = "v2.r";
  state.owner_node = "ab";
  Issued invite;
  invite.secret_sha256 = "";
  invite.expires_at_ms = 5;
  invite.code = "042917";
  invite.tries_left = 3;
  state.invites.push_back(invite);
  state.list_since_ms = 7;
  ASSERT_TRUE(grove_state_save(dir.path(), "fam", state));
  const fs::path file = dir.path() / "groves" / "fam.json";
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"roster\": \"v2.r\",\n  \"owner_node\": \"ab\",\n  \"owner_addr\": \"\",\n  \"invites\": [\n    {\n"
            "      \"secret_sha256\": \"\",\n      \"expires_at_ms\": 5,\n      \"used\": false,\n"
            "      \"code\": \"042917\",\n      \"tries_left\": 3\n    }\n  ],\n  \"list_since_ms\": 7\n}");
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(test_support::mode_of(dir.path() / "groves"), 0700u);
  // No temporary file stays beside it, and none counts as a group.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "groves")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
  // What it reads back is what was written; seen and joins appear only when not empty.
  state.seen["00"] = "{}";
  state.joins.push_back({"laptop", "1a2b", 9, "link", std::nullopt, false});
  ASSERT_TRUE(grove_state_save(dir.path(), "fam", state));
  const std::string text = testing::read_file(file);
  EXPECT_EQ(grove_state_parse(text).value(), state);
  EXPECT_NE(text.find("\"joins\": [\n    {\n      \"label\": \"laptop\",\n      \"node\": \"1a2b\",\n      \"at_ms\": 9,\n"
                      "      \"how\": \"link\"\n    }\n  ]"),
            std::string::npos) << text;
  EXPECT_LT(text.find("\"seen\""), text.find("\"list_since_ms\""));
  // Used and ended invites go at the next pruning; one ending this very millisecond too.
  std::vector<Issued> invites(3);
  invites[0].expires_at_ms = 100;
  invites[1].expires_at_ms = 101;
  invites[2].expires_at_ms = 500;
  invites[2].used = true;
  invites_prune(invites, 100);
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].expires_at_ms, 101u);
}

TEST(GroveFile, TheLockKeepsOtherProcessesOut) {
  TempDir dir;
  auto held = grove_file_lock(dir.path(), "fam");
  ASSERT_TRUE(held) << held.error().text();
  const fs::path lock_file = dir.path() / "groves" / "fam.lock";
  EXPECT_EQ(test_support::mode_of(lock_file), 0600u);
  EXPECT_EQ(test_support::mode_of(dir.path() / "groves"), 0700u);
  auto other_takes = [&] {
    testing::RunOptions o;
    o.args = {"-n", lock_file.string(), "true"};
    return testing::run("/usr/bin/flock", o).status == 0;
  };
  EXPECT_FALSE(other_takes());
  held->unlock();
  EXPECT_TRUE(other_takes());
  EXPECT_FALSE(grove_file_lock(dir.path(), "a/b"));
}

TEST(GroveFile, FilesRemoveDeletesTheGroupThenItsLockAndAGroupAlreadyGoneIsNoRemoval) {
  TempDir dir;
  const fs::path groves = dir.path() / "groves";
  dir.write("groves/fam.json", "{}");
  dir.write("groves/other.json", "{}");
  ASSERT_TRUE(grove_file_lock(dir.path(), "fam"));  // made, then released
  ASSERT_TRUE(fs::exists(groves / "fam.lock"));

  ASSERT_TRUE(grove_files_remove(dir.path(), "fam"));
  EXPECT_FALSE(fs::exists(groves / "fam.json"));
  EXPECT_FALSE(fs::exists(groves / "fam.lock"));
  EXPECT_TRUE(fs::exists(groves / "other.json"));

  // A second leave after the first (or one racing it) finds nothing to remove.
  const std::string none = "this computer is in no private group called fam: tovrin group lists the ones it's in";
  Status again = grove_files_remove(dir.path(), "fam");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), none);

  // A lock file that can't be deleted doesn't stop the leave.
  dir.write("groves/fam.json", "{}");
  fs::create_directories(groves / "fam.lock" / "inside");
  EXPECT_TRUE(grove_files_remove(dir.path(), "fam"));
  EXPECT_FALSE(fs::exists(groves / "fam.json"));

  EXPECT_FALSE(grove_files_remove(dir.path(), "a.b"));
}

TEST(GroveFile, ANewGroupHasThisComputerAsOwnerAndOnlyMember) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  testing::write_file(home / "engine" / "endpoint.json", "{\"id\":\"x\",\"addrs\":[]}\n");
  auto made = grove_create(home, "fam", "desk", 1'800'000'000'000);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->serial, 1u);
  EXPECT_EQ(made->lifetime_ms, 259'200'000u);
  ASSERT_EQ(made->members.size(), 1u);
  EXPECT_EQ(made->members[0].label, "desk");
  EXPECT_EQ(made->members[0].node, test_support::seeded_id(2));
  GroveState state = grove_state_load(home, "fam").value();
  EXPECT_EQ(state.owner_node, hex_encode(test_support::seeded_id(2)));
  EXPECT_EQ(state.owner_addr, "{\"id\":\"x\",\"addrs\":[]}");
  EXPECT_EQ(state.list_since_ms, 1'800'000'000'000u);
  EXPECT_TRUE(grove_list_verify(grove_roster_decode(state).value()));
  EXPECT_TRUE(grove_is_owner(home, "fam"));
  // A name in use: nothing is written.
  const std::string before = testing::read_file(home / "groves" / "fam.json");
  auto again = grove_create(home, "fam", "desk", 1'800'000'000'001);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "this computer is already in a private group called fam");
  EXPECT_EQ(testing::read_file(home / "groves" / "fam.json"), before);
  // No account: its words, and no file.
  fs::remove(home / "account.key");
  auto keyless = grove_create(home, "other", "desk", 1);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(),
            "no account yet: run `tovrin init`, or take one back with `tovrin account recover <file>`");
  EXPECT_FALSE(fs::exists(home / "groves" / "other.json"));
}

// A join's answer can take a while; a group of the same name made or joined
// meanwhile is kept, and the join writes nothing over it.
TEST(GroveFile, AJoinedGroupIsWrittenOnlyWhenTheNameIsStillFree) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  GroveState joined;
  joined.roster = "v2.joined";
  joined.owner_node = "cd";
  ASSERT_TRUE(grove_joined_save(home, "new", joined));
  EXPECT_EQ(grove_state_load(home, "new").value().roster, "v2.joined");
  ASSERT_TRUE(grove_create(home, "fam", "desk", 1'800'000'000'000));
  const std::string before = testing::read_file(home / "groves" / "fam.json");
  for (const std::string name : {"fam", "new"}) {
    const std::string was = testing::read_file(home / "groves" / (name + ".json"));
    Status again = grove_joined_save(home, name, joined);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().text(), "this computer is already in a private group called " + name);
    EXPECT_EQ(testing::read_file(home / "groves" / (name + ".json")), was);
  }
  EXPECT_EQ(testing::read_file(home / "groves" / "fam.json"), before);
}

TEST(GroveFile, MembersAreReachedWhereTheyWereSeenElseByTheirOwnAddress) {
  const NodeId owner = test_support::seeded_id(2), friend_node = test_support::seeded_id(3);
  GroveState state;
  state.owner_node = hex_encode(owner);
  state.owner_addr = R"({"id":")" + hex_encode(owner) + R"(","addrs":[{"Ip":"127.0.0.1:7"}]})";
  const std::string seen_text = R"({"id":")" + hex_encode(friend_node) + R"(","addrs":[{"Ip":"10.0.0.1:9"}]})";
  rings::RosterMember owner_member{owner, "desk", "", 1, std::nullopt};
  rings::RosterMember friend_member{friend_node, "laptop",
                                    R"({"id":")" + hex_encode(friend_node) + R"(","addrs":[{"Ip":"10.0.0.2:9"}]})", 1,
                                    "ana"};
  // The owner's computer with an empty address: owner_addr.
  auto o = roster_member_addr(state, owner_member, grove_seen_addrs(state));
  ASSERT_TRUE(o);
  ASSERT_EQ(o->direct.size(), 1u);
  // Its own address text, until it was seen elsewhere.
  EXPECT_EQ(net::address_text(*roster_member_addr(state, friend_member, grove_seen_addrs(state))),
            friend_member.addr);
  state.seen[hex_encode(friend_node)] = seen_text;
  state.seen["zz"] = seen_text;                    // not a node id: skipped
  state.seen[hex_encode(owner)] = "not an address";  // not an address: skipped
  state.seen[hex_encode(test_support::seeded_id(4))] = seen_text;  // another computer's address: skipped
  EXPECT_EQ(grove_seen_addrs(state).size(), 1u);
  EXPECT_EQ(net::address_text(*roster_member_addr(state, friend_member, grove_seen_addrs(state))), seen_text);
  // An owner_addr naming another computer: the owner's node id alone.
  state.owner_addr = seen_text;
  auto alone = grove_owner_addr(state);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->id, owner);
  EXPECT_TRUE(alone->direct.empty());
  for (std::string bad : std::vector<std::string>{"", "xyz", hex_encode(owner).substr(2), std::string(64, '0')}) {
    state.owner_node = bad;
    auto damaged = grove_owner_addr(state);
    ASSERT_FALSE(damaged) << bad;
    EXPECT_EQ(damaged.error().text(), "the stored id of the owner's computer is damaged");
  }
}

// A group's other computers by name: the node id is read before the stored list,
// so a computer whose node key file is damaged hears of that even when the list is too.
TEST(GroveFile, OtherMembersReadTheNodeKeyBeforeTheStoredList) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  testing::write_file(home / "groves" / "fam.json",
                      R"({"roster":"damaged","owner_node":")" + hex_encode(test_support::seeded_id(2)) + "\"}");
  testing::write_file(home / "node.key", "short");
  const auto node_key = net::load_node_key(home);
  ASSERT_FALSE(node_key);
  const auto keyless = grove_other_members(home, "fam");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(), node_key.error().text());
  fs::remove(home / "node.key");
  test_support::home_with_keys(home, 1, 2);
  const auto damaged = grove_other_members(home, "fam");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("the stored roster is damaged"), std::string::npos) << damaged.error().text();
}

TEST(GroveFile, NodeIdsAreLowerCaseHexAndReadInEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(rings_hex_encode(bytes), "00ab7fff");
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  for (const Case& c : std::vector<Case>{{"00ab7fff", bytes},
                                         {"00AB7Fff", bytes},
                                         {"", std::vector<std::uint8_t>{}},
                                         {"00ab7ff", std::nullopt},
                                         {"00ab7fgf", std::nullopt},
                                         {"00 b7fff", std::nullopt},
                                         {"0xab", std::nullopt}})
    EXPECT_EQ(rings_hex_decode(c.text), c.bytes) << c.text;
  const NodeId owner = test_support::seeded_id(2);
  std::string upper = rings_hex_encode(owner);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(node_id_from_hex(upper), owner);
  EXPECT_EQ(node_id_from_hex(rings_hex_encode(owner).substr(2)), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::groups
