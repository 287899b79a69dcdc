// The owner's invites and removals.
#include "cli/app/groups/grove_invites.hpp"

#include <gtest/gtest.h>

#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;

TEST(GroveInvites, AFriendsNameIsLettersAndDigitsOfAnyScript) {
  for (std::string good : std::vector<std::string>{"ana", "Bob_2", "a-b", "Ünal", "李小龙", std::string(32, 'x'), "नमस्ते",
                                                           "Ⓐna", "\U0001F170\U0001F171"})
    EXPECT_TRUE(grove_friend_name_check(good)) << good;
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "é";
  EXPECT_TRUE(grove_friend_name_check(thirty_two));
  for (std::string bad : std::vector<std::string>{"", std::string(33, 'x'), "ana b", "a.b", "a/b", "a\x1b", "a☺", std::string("\xff")}) {
    auto refused = grove_friend_name_check(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "a friend's name uses letters, digits, '-' and '_', at most 32 of them");
  }
}

TEST(GroveInvites, APairingCodeIsSixDigitsInTwoGroups) {
  EXPECT_EQ(pairing_code_text(7), "000 007");
  EXPECT_EQ(pairing_code_text(42'917), "042 917");
  EXPECT_EQ(pairing_code_text(4'294'967'295u), "967 295");
  const std::string fresh = pairing_code_new();
  EXPECT_EQ(fresh.size(), 7u);
  EXPECT_EQ(fresh[3], ' ');
}

TEST(GroveInvites, ANewCodeClosesTheEarlierOnes) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "fam", "desk", test_support::wall_ms()));
  EXPECT_FALSE(grove_invite_make(home, "fam", std::string(33, 'x'), std::nullopt));
  auto first = grove_invite_make(home, "fam", std::string("ana"), std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  std::array<std::uint8_t, 16> link{};
  link.fill(7);
  auto second = grove_invite_make(home, "fam", std::nullopt, link);
  ASSERT_TRUE(second);
  GroveState state = grove_state_load(home, "fam").value();
  ASSERT_EQ(state.invites.size(), 2u);
  EXPECT_TRUE(state.invites[0].used);
  EXPECT_EQ(state.invites[0].friend_name, "ana");
  EXPECT_EQ(state.invites[0].code->size(), 6u);
  EXPECT_EQ(*state.invites[1].code, second->substr(0, 3) + second->substr(4));
  EXPECT_FALSE(state.invites[1].used);
  EXPECT_EQ(state.invites[1].tries_left, 3);
  EXPECT_EQ(state.invites[1].secret_sha256, "");
  EXPECT_EQ(state.invites[1].made_with, hex_encode(rings::sha256(std::string(16, '\x07'))));
  ASSERT_TRUE(grove_invite_make(home, "fam", std::nullopt, std::nullopt));
  state = grove_state_load(home, "fam").value();
  ASSERT_EQ(state.invites.size(), 2u) << "the first, used, is dropped";
  EXPECT_EQ(state.invites[0].made_with, hex_encode(rings::sha256(std::string(16, '\x07'))));
  // Only the owner invites.
  const fs::path member = dir.path() / "m";
  test_support::home_with_keys(member, 5, 3);
  ASSERT_TRUE(grove_state_save(member, "fam", state));
  auto refused = grove_invite_make(member, "fam", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "only the private group's owner can invite");
}

TEST(GroveInvites, AComputerIsRemovedByItsLabelOrItsIdsBeginning) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  const std::uint64_t now = test_support::wall_ms();
  ASSERT_TRUE(grove_create(home, "fam", "desk", now));
  // Two members whose ids both begin with the same digit as a third's.
  std::vector<std::uint8_t> fills;
  std::map<char, std::vector<std::uint8_t>> by_first;
  for (int f = 3; f < 200; ++f) by_first[hex_encode(seeded_id(std::uint8_t(f)))[0]].push_back(std::uint8_t(f));
  std::vector<std::uint8_t> pair;
  for (auto& [c, list] : by_first)
    if (list.size() >= 2 && c != hex_encode(seeded_id(2))[0]) {
      pair = {list[0], list[1]};
      break;
    }
  ASSERT_EQ(pair.size(), 2u);
  test_support::admit(home, "fam", pair[0], "laptop", std::nullopt, now);
  test_support::admit(home, "fam", pair[1], "phone", "ana", now);
  const std::string one = hex_encode(seeded_id(pair[0])), two = hex_encode(seeded_id(pair[1]));
  std::size_t common = 0;
  while (one[common] == two[common]) ++common;
  struct Case {
    std::string who, error;
  };
  const std::vector<Case> refused = {
      {one.substr(0, common), one.substr(0, common) + " matches several members; use more of the endpoint id"},
      {"", " matches several members; use more of the endpoint id"},
      {"desk", "the owner's own computer stays in its private group"},
      {"Laptop", "no member of fam is called Laptop"},
  };
  for (const auto& c : refused) {
    auto r = grove_member_remove(home, "fam", c.who, now);
    ASSERT_FALSE(r) << c.who;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Capitals match an id's beginning.
  std::string upper = one.substr(0, common + 1);
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto removed = grove_member_remove(home, "fam", upper, now + 1);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->removed.label, "laptop");
  EXPECT_TRUE(removed->version2);
  EXPECT_EQ(removed->until_ms, now + 259'200'000 + 600'000);
  EXPECT_EQ(removed->roster.members.size(), 2u);
  EXPECT_EQ(grove_roster_decode(grove_state_load(home, "fam").value()).value().serial, 4u);
  auto by_label = grove_member_remove(home, "fam", "phone", now + 2);
  ASSERT_TRUE(by_label);
  EXPECT_EQ(by_label->removed.friend_name, "ana");
  // With the owner alone, an empty selector finds only it.
  auto alone = grove_member_remove(home, "fam", "", now);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "the owner's own computer stays in its private group");
}

TEST(GroveInvites, TheOpenInviteIsTheFirstWithACodeTriesAndTimeLeft) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "fam", "desk", test_support::wall_ms()));
  // The present time is read inside; every end below is far from it but the
  // one ending at the time the test started, which is over by the time asked.
  const std::uint64_t now = test_support::wall_ms();
  auto issued = [](std::optional<std::string> code, std::uint64_t ends, bool used, std::uint8_t tries) {
    Issued i;
    i.code = std::move(code);
    i.expires_at_ms = ends;
    i.used = used;
    i.tries_left = tries;
    return i;
  };
  struct Case {
    const char* what;
    std::vector<Issued> invites;
    std::optional<OpenInvite> open;
  } cases[] = {
      {"none kept", {}, std::nullopt},
      {"its tries spent", {issued("111111", now + 60'000, false, 0)}, std::nullopt},
      {"used", {issued("111111", now + 60'000, true, 3)}, std::nullopt},
      {"ending exactly now", {issued("111111", now, false, 3)}, std::nullopt},
      {"a link without a code is passed over",
       {issued(std::nullopt, now + 60'000, false, 3), issued("222222", now + 3'600'000, false, 1)},
       OpenInvite{"222222", now + 3'600'000}},
      {"ended an hour ago, then open",
       {issued("555555", now - 3'600'000, false, 3), issued("666666", now + 60'000, false, 3)},
       OpenInvite{"666666", now + 60'000}},
      {"two open: the one stored first",
       {issued("333333", now + 90'000, false, 3), issued("444444", now + 30'000, false, 3)},
       OpenInvite{"333333", now + 90'000}},
  };
  for (const auto& c : cases) {
    GroveState state = grove_state_load(home, "fam").value();
    state.invites = c.invites;
    ASSERT_TRUE(grove_state_save(home, "fam", state));
    EXPECT_EQ(grove_open_invite(home, "fam"), c.open) << c.what;
  }
  EXPECT_EQ(grove_open_invite(home, "nosuch"), std::nullopt);
  testing::write_file(home / "groves" / "fam.json", "{ damaged");
  EXPECT_EQ(grove_open_invite(home, "fam"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::groups
