// The group files as hosting reads them: names, the strict reading, and the
// computers a stored roster admits.
#include "cli/app/groups/grove_file.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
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
}

TEST(GroveFile, AllowedAndOwnComputersComeFromTheRostersThatHaventRunOut) {
  TempDir dir;
  const std::uint64_t now = 1'800'000'000'000;
  const auto self = grove_test_key(1), mine = grove_test_key(2), friends = grove_test_key(3);
  dir.write("groves/fam.json", grove_test_file(self, {{mine, std::nullopt}, {friends, "ana"}}, now, now));
  const std::vector<std::string> fam{"fam"};
  EXPECT_EQ(grove_allowed_computers(dir.path(), fam, grove_test_id(self), now),
            (std::set<NodeId>{grove_test_id(mine), grove_test_id(friends)}));
  EXPECT_EQ(grove_own_computers(dir.path(), fam, grove_test_id(self), now),
            (std::set<NodeId>{grove_test_id(self), grove_test_id(mine)}));
  EXPECT_TRUE(grove_admits_others(dir.path(), fam, grove_test_id(self), now));
  // Only the person's own computers: nobody else is served.
  dir.write("groves/home.json", grove_test_file(self, {{mine, std::nullopt}}, now, now));
  EXPECT_FALSE(grove_admits_others(dir.path(), {"home"}, grove_test_id(self), now));
  // A list whose end lies more than ten minutes back admits nobody.
  const std::uint64_t later = now + rings::kRosterLifetimeMs + 600'001;
  EXPECT_TRUE(grove_allowed_computers(dir.path(), fam, grove_test_id(self), later).empty());
  EXPECT_EQ(grove_allowed_computers(dir.path(), fam, grove_test_id(self), later - 1).size(), 2u);
  // A damaged roster, or a group that isn't here, admits no one; the others still do.
  dir.write("groves/bad.json", R"({"roster":"v2.AAAA","owner_node":"00"})");
  EXPECT_EQ(grove_allowed_computers(dir.path(), {"fam", "bad", "gone"}, grove_test_id(self), now),
            (std::set<NodeId>{grove_test_id(mine), grove_test_id(friends)}));
  // Hosting's start refuses them by name.
  auto damaged = grove_served_check(dir.path(), {"fam", "bad"});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "the stored roster is damaged");
  EXPECT_TRUE(grove_served_check(dir.path(), {"fam", "home"}));
}

TEST(GroveFile, AListRunsOutAtTheEarlierOfItsExpiryAndItsLifeSinceStored) {
  rings::Roster r;
  r.version = 2;
  r.expires_ms = 10'000'000;
  r.lifetime_ms = 1'000'000;
  EXPECT_FALSE(grove_list_ran_out(r, 0, 10'600'000));
  EXPECT_TRUE(grove_list_ran_out(r, 0, 10'600'001));
  EXPECT_TRUE(grove_list_ran_out(r, 5'000'000, 6'600'001));
  EXPECT_FALSE(grove_list_ran_out(r, 5'000'000, 6'600'000));
  r.version = 1;
  EXPECT_FALSE(grove_list_ran_out(r, 0, UINT64_MAX));
}

}  // namespace
}  // namespace tovrin::app::groups
