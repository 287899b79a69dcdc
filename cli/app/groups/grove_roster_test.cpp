// The signed roster kept in a group file: the list rules, the owner's changes,
// storing received lists, lapses and the list's life.
#include "cli/app/groups/grove_roster.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "cli/app/groups/grove_words.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;
using test_support::seeded_key;

constexpr std::uint64_t kRosterNow = 1'800'000'000'000;
constexpr std::uint64_t kRosterHour = 3'600'000;

// An owner's home (account 1, node 2) with the group "fam" made at kRosterNow.
struct RosterOwnerHome {
  TempDir dir;
  fs::path home = dir.path() / "owner";
  RosterOwnerHome() {
    test_support::home_with_keys(home, 1, 2);
    EXPECT_TRUE(grove_create(home, "fam", "desk", kRosterNow));
  }
  GroveState state() const { return grove_state_load(home, "fam").value(); }
  rings::Roster roster() const { return grove_roster_decode(state()).value(); }
};

// A member's home (account 5, node 3) holding `roster` as a joined computer keeps it.
void roster_member_home(const fs::path& home, const rings::Roster& roster, std::uint64_t since) {
  test_support::home_with_keys(home, 5, 3);
  GroveState state;
  state.roster = rings::roster_to_text(roster);
  state.owner_node = hex_encode(roster.owner_node);
  state.owner_addr = "{\"kept\":1}";
  state.list_since_ms = since;
  ASSERT_TRUE(grove_state_save(home, roster.name, state));
}

rings::Roster roster_signed_v(std::uint8_t version) {
  rings::Roster r = rings::roster_new(rings::Id16{}, "fam", seeded_key(1).public_key(),
                                      {seeded_id(2), "desk", "", kRosterNow, std::nullopt}, kRosterNow);
  r.version = version;
  rings::roster_sign(r, seeded_key(1));
  return r;
}

TEST(GroveRoster, AListMustMeetItsRulesAndCarryTheOwnersSignature) {
  struct Case {
    std::string what;
    void (*change)(rings::Roster&);
    bool good;
  };
  const std::vector<Case> cases = {
      {"as made", [](rings::Roster&) {}, true},
      {"a day", [](rings::Roster& r) { r.lifetime_ms = 86'400'000; r.expires_ms = r.issued_ms + r.lifetime_ms; }, true},
      {"a week", [](rings::Roster& r) { r.lifetime_ms = 604'800'000; r.expires_ms = r.issued_ms + r.lifetime_ms; }, true},
      {"a day less a millisecond",
       [](rings::Roster& r) { r.lifetime_ms = 86'399'999; r.expires_ms = r.issued_ms + r.lifetime_ms; }, false},
      {"a week and a millisecond",
       [](rings::Roster& r) { r.lifetime_ms = 604'800'001; r.expires_ms = r.issued_ms + r.lifetime_ms; }, false},
      {"an end that isn't start plus life", [](rings::Roster& r) { r.expires_ms += 1; }, false},
      {"a start plus life that wraps",
       [](rings::Roster& r) { r.issued_ms = UINT64_MAX - 1000; r.expires_ms = r.issued_ms + r.lifetime_ms; }, false},
      {"hours ana and Ana", [](rings::Roster& r) { r.hours = {{"Ana", 60, 60}, {"ana", 60, 60}}; }, true},
      {"hours ana twice", [](rings::Roster& r) { r.hours = {{"ana", 60, 60}, {"ana", 30, 30}}; }, false},
      {"hours for no one", [](rings::Roster& r) { r.hours = {{"", 60, 60}}; }, false},
      {"a whole hour", [](rings::Roster& r) { r.hours = {{"ana", 3600, 86400}}; }, true},
      {"an hour and a second", [](rings::Roster& r) { r.hours = {{"ana", 3601, 60}}; }, false},
      {"a day and a second", [](rings::Roster& r) { r.hours = {{"ana", 60, 86401}}; }, false},
  };
  for (const auto& c : cases) {
    rings::Roster r = roster_signed_v(2);
    c.change(r);
    rings::roster_sign(r, seeded_key(1));
    EXPECT_EQ(grove_list_verify(r), c.good) << c.what;
  }
  rings::Roster other = roster_signed_v(2);
  rings::roster_sign(other, seeded_key(7));
  EXPECT_FALSE(grove_list_verify(other)) << "signed by another key";
  rings::Roster old = roster_signed_v(1);
  old.members.clear();
  rings::roster_sign(old, seeded_key(1));
  EXPECT_TRUE(grove_list_verify(old));
  old.members.push_back({seeded_id(3), "x", "", 1, "ana"});
  rings::roster_sign(old, seeded_key(1));
  EXPECT_FALSE(grove_list_verify(old)) << "a version 1 list with a friend";
}

TEST(GroveRoster, TheOwnerRenewsAnHourOldListKeepingItsVersion) {
  RosterOwnerHome o;
  EXPECT_FALSE(grove_list_renew(o.home, "fam", kRosterNow + 59 * 60'000).value());
  auto renewed = grove_list_renew(o.home, "fam", kRosterNow + kRosterHour);
  ASSERT_TRUE(renewed && *renewed) << (renewed ? "" : renewed.error().text());
  EXPECT_EQ((*renewed)->serial, 1u);
  EXPECT_EQ((*renewed)->issued_ms, kRosterNow + kRosterHour);
  EXPECT_EQ(o.state().list_since_ms, kRosterNow + kRosterHour);
  EXPECT_TRUE(grove_list_verify(o.roster()));
  // A version 1 list becomes version 2 at once, for three days, signed by this computer.
  GroveState state = o.state();
  rings::Roster v1 = o.roster();
  v1.version = 1;
  v1.owner_node = {};
  rings::roster_sign(v1, seeded_key(1));
  state.roster = rings::roster_to_text(v1);
  ASSERT_TRUE(grove_state_save(o.home, "fam", state));
  auto lifted = grove_list_renew(o.home, "fam", kRosterNow + kRosterHour + 1);
  ASSERT_TRUE(lifted && *lifted);
  EXPECT_EQ((*lifted)->version, 2);
  EXPECT_EQ((*lifted)->lifetime_ms, 259'200'000u);
  EXPECT_EQ((*lifted)->owner_node, seeded_id(2));
  EXPECT_EQ((*lifted)->serial, 1u);
  // A member's computer doesn't sign for the owner.
  TempDir other;
  roster_member_home(other.path(), o.roster(), kRosterNow);
  EXPECT_FALSE(grove_owner_step(other.path(), "fam", kRosterNow + 10 * kRosterHour).value());
}

TEST(GroveRoster, AComputerLetInAgainMovesToTheEndAndTwentyJoinsAreKept) {
  RosterOwnerHome o;
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kRosterNow + 1);
  test_support::admit(o.home, "fam", 4, "phone", "ana", kRosterNow + 2);
  test_support::admit(o.home, "fam", 3, "laptop-2", "bob", kRosterNow + 3);
  rings::Roster r = o.roster();
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[2].label, "laptop-2");
  EXPECT_EQ(r.members[2].friend_name, "bob");
  EXPECT_EQ(r.members[2].at_ms, kRosterNow + 3);
  EXPECT_EQ(r.serial, 4u);
  for (int i = 0; i < 20; ++i) test_support::admit(o.home, "fam", 10 + i, "c" + std::to_string(i), std::nullopt, kRosterNow + 10 + i);
  const GroveState state = o.state();
  ASSERT_EQ(state.joins.size(), 20u);
  EXPECT_EQ(state.joins.front().label, "c0");
  EXPECT_EQ(state.joins.back().label, "c19");
  // A joining computer's label loses its controls and is cut to 64 characters.
  EXPECT_EQ(joiner_label_clean("lap\x1b]52;c;aGk=\x07top\xc2\x9b"), "lap]52;c;aGk=top");
  EXPECT_EQ(joiner_label_clean(std::string(70, 'x') + "\n"), std::string(64, 'x'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  const std::string cut = joiner_label_clean(wide);
  EXPECT_EQ(cut.size(), 128u);
  EXPECT_EQ(to_valid_utf8(cut), cut);
}

TEST(GroveRoster, FriendsHoursAreKeptOnlyWhereTheyDifferFromTheDefault) {
  RosterOwnerHome o;
  test_support::admit(o.home, "fam", 3, "laptop", "ana", kRosterNow);
  const std::uint64_t serial = o.roster().serial;
  EXPECT_EQ(grove_friend_hours_set(o.home, "fam", "ana", std::nullopt, std::nullopt, kRosterNow).value(),
            std::pair(900u, 14'400u));
  EXPECT_EQ(o.roster().serial, serial) << "nothing written for the same values";
  EXPECT_EQ(grove_friend_hours_set(o.home, "fam", "ana", 1800, std::nullopt, kRosterNow + 1).value(), std::pair(1800u, 14'400u));
  EXPECT_EQ(o.roster().hours.size(), 1u);
  EXPECT_EQ(o.roster().serial, serial + 1);
  EXPECT_EQ(grove_friend_hours_set(o.home, "fam", "ana", 900, 14'400, kRosterNow + 2).value(), std::pair(900u, 14'400u));
  EXPECT_TRUE(o.roster().hours.empty());
  auto nobody = grove_friend_hours_set(o.home, "fam", "bob", 60, std::nullopt, kRosterNow);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "no computer of a friend called bob is in private group fam: a friend's name is the "
                                   "one tovrin group invite fam --friend NAME gave");
}

TEST(GroveRoster, AReceivedListReplacesTheStoredOneOnlyWhenNewer) {
  RosterOwnerHome o;
  TempDir m;
  const fs::path member = m.path() / "member";
  const rings::Roster first = o.roster();
  roster_member_home(member, first, kRosterNow);
  auto stored_serial = [&] { return grove_roster_decode(grove_state_load(member, "fam").value()).value().serial; };
  // The same version: a later end replaces, the same end does not.
  EXPECT_FALSE(grove_list_store(member, first, kRosterNow).value());
  auto renewed = grove_list_renew(o.home, "fam", kRosterNow + kRosterHour).value().value();
  EXPECT_TRUE(grove_list_store(member, renewed, kRosterNow + kRosterHour).value());
  EXPECT_FALSE(grove_list_store(member, first, kRosterNow + kRosterHour).value()) << "an earlier end";
  // A higher version replaces; a lower one never does.
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kRosterNow + 2 * kRosterHour);
  const rings::Roster second = o.roster();
  EXPECT_TRUE(grove_list_store(member, second, kRosterNow + 2 * kRosterHour).value());
  EXPECT_EQ(stored_serial(), 2u);
  EXPECT_FALSE(grove_list_store(member, renewed, kRosterNow + 3 * kRosterHour).value());
  EXPECT_EQ(stored_serial(), 2u);
  // Signed by another of the owner's computers: owner_node follows, the address is forgotten.
  rings::Roster moved = second;
  moved.serial = 3;
  moved.owner_node = seeded_id(9);
  rings::roster_sign(moved, seeded_key(1));
  EXPECT_TRUE(grove_list_store(member, moved, kRosterNow + 4 * kRosterHour).value());
  GroveState state = grove_state_load(member, "fam").value();
  EXPECT_EQ(state.owner_node, hex_encode(seeded_id(9)));
  EXPECT_EQ(state.owner_addr, "");
  EXPECT_EQ(state.list_since_ms, kRosterNow + 4 * kRosterHour);
  // Another name with the same group id and owner, or a list that fails its rules, is not stored.
  rings::Roster renamed = moved;
  renamed.serial = 4;
  renamed.name = "other";
  rings::roster_sign(renamed, seeded_key(1));
  EXPECT_FALSE(grove_list_store(member, renamed, kRosterNow).value());
  rings::Roster forged = moved;
  forged.serial = 5;
  EXPECT_FALSE(grove_list_store(member, forged, kRosterNow).value());
  EXPECT_EQ(stored_serial(), 3u);
  // A version 1 list of the same version never replaces anything.
  rings::Roster v1 = moved;
  v1.version = 1;
  v1.members.resize(1);
  rings::roster_sign(v1, seeded_key(1));
  EXPECT_FALSE(grove_list_store(member, v1, kRosterNow).value());
}

// The file that decides is the one under the list's own name: another file holding the
// same group and owner under another name (sorted first here) is passed over.
TEST(GroveRoster, AReceivedListGoesToTheFileUnderItsOwnName) {
  RosterOwnerHome o;
  TempDir m;
  const fs::path member = m.path() / "member";
  const rings::Roster first = o.roster();
  roster_member_home(member, first, kRosterNow);
  GroveState copy = grove_state_load(member, "fam").value();
  ASSERT_TRUE(grove_state_save(member, "ale", copy));
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kRosterNow + kRosterHour);
  const rings::Roster second = o.roster();
  EXPECT_TRUE(grove_list_store(member, second, kRosterNow + kRosterHour).value());
  auto serial_in = [&](std::string_view file) {
    return grove_roster_decode(grove_state_load(member, file).value()).value().serial;
  };
  EXPECT_EQ(serial_in("fam"), second.serial);
  EXPECT_EQ(serial_in("ale"), first.serial);
}

// Files in groves/ whose names are no group's (a copy kept as "backup.fam.json", a
// folder) are passed over: they don't stop a newer list reaching the group's file.
TEST(GroveRoster, AFileThatIsNoGroupDoesNotStopStoringAList) {
  RosterOwnerHome o;
  TempDir m;
  const fs::path member = m.path() / "member";
  const rings::Roster first = o.roster();
  roster_member_home(member, first, kRosterNow);
  fs::copy_file(member / "groves" / "fam.json", member / "groves" / "backup.fam.json");
  fs::create_directory(member / "groves" / "a b.json");
  test_support::admit(o.home, "fam", 3, "laptop", std::nullopt, kRosterNow + kRosterHour);
  const rings::Roster second = o.roster();
  auto stored = grove_list_store(member, second, kRosterNow + kRosterHour);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(*stored);
  EXPECT_EQ(grove_roster_decode(grove_state_load(member, "fam").value()).value().serial, second.serial);
  EXPECT_FALSE(fs::exists(member / "groves" / "backup.fam.lock"));
}

TEST(GroveRoster, TheOwnersAnswerIsCheckedAgainstTheStoredList) {
  RosterOwnerHome o;
  const rings::Roster r = o.roster();
  auto reply = [](const rings::Roster& x) { return json::Json{{"roster", rings::roster_to_text(x)}}; };
  EXPECT_TRUE(grove_roster_check_reply(reply(r), r.owner_key, r.group_id, 0));
  struct Case {
    json::Json answer;
    rings::Id16 group;
    std::uint64_t lowest;
    std::string error;
  };
  rings::Id16 other_group{};
  other_group[0] = 1;
  const std::vector<Case> cases = {
      // No list that reads: the sentence over its cause.
      {json::Json::object(), r.group_id, 0, "the owner's computer sent no roster: missing field `roster`"},
      {json::Json{{"roster", 5}}, r.group_id, 0, "the owner's computer sent no roster: field `roster` is not a string"},
      {json::Json{{"roster", "v2.@@"}}, r.group_id, 0,
       "the owner's computer sent no roster: " + rings::rings_roster_decode("v2.@@").error()},
      {reply(r), other_group, 0, "the roster is not signed by this private group's owner"},
      {reply(r), r.group_id, 2, "the owner's computer sent an older roster"},
  };
  for (const auto& c : cases) {
    auto checked = grove_roster_check_reply(c.answer, r.owner_key, c.group, c.lowest);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().text(), c.error);
  }
}

TEST(GroveRoster, AMembersListRunsOutTenMinutesAfterItsEnd) {
  RosterOwnerHome o;
  TempDir m;
  const rings::Roster r = o.roster();
  roster_member_home(m.path(), r, kRosterNow);
  const std::uint64_t end = r.expires_ms;
  EXPECT_FALSE(grove_member_list_ran_out(m.path(), "fam", end + 9 * 60'000));
  auto lapse = grove_member_list_ran_out(m.path(), "fam", end + 11 * 60'000);
  ASSERT_TRUE(lapse);
  EXPECT_EQ(lapse->renewer, "desk");
  EXPECT_EQ(lapse->end_ms, end);
  // The owner's computer renews its own list: never told it ran out.
  EXPECT_FALSE(grove_member_list_ran_out(o.home, "fam", end + 100 * kRosterHour));
  // Taken ten days before it was made by this clock, it lasts its life from when it was taken.
  roster_member_home(m.path(), r, kRosterNow - 10 * 24 * kRosterHour);
  EXPECT_TRUE(grove_member_list_ran_out(m.path(), "fam", kRosterNow - 10 * 24 * kRosterHour + r.lifetime_ms + 11 * 60'000));
}

TEST(GroveRoster, ListLastsTakesWholeHoursOrDaysFromOneToSevenDays) {
  const std::vector<std::pair<std::string, std::uint64_t>> good = {
      {"1d", 86'400'000}, {"24h", 86'400'000}, {"7D", 604'800'000}, {" 168h\t", 604'800'000}, {"+3d", 259'200'000}};
  for (const auto& [word, ms] : good) EXPECT_EQ(list_lasts_parse(word).value(), ms) << word;
  for (std::string word : {"23h", "8d", "0d", "d", "+d", "-3d", "1.5d", "3 d", "72", "1w", "99999999999999999999999h"}) {
    auto refused = list_lasts_parse(word);
    ASSERT_FALSE(refused) << word;
    EXPECT_TRUE(refused.error().text().starts_with("--list-lasts takes 1d to 7d (or 24h to 168h), not \"")) << word;
  }
  EXPECT_EQ(list_lasts_parse("8D").error().text(), "--list-lasts takes 1d to 7d (or 24h to 168h), not \"8d\"");
  EXPECT_EQ(list_lasts_parse("\x1b[31md").error().text(),
            "--list-lasts takes 1d to 7d (or 24h to 168h), not \"\\u{1b}[31md\"");
  // A direction override would turn the rest of the line around on the screen.
  EXPECT_EQ(list_lasts_parse("7\xe2\x80\xae" "d").error().text(),
            "--list-lasts takes 1d to 7d (or 24h to 168h), not \"7\\u{202e}d\"");
}

TEST(GroveRoster, TheListsLifeIsChangedOnlyByTheOwner) {
  set_fixed_utc_offset_minutes(0);
  RosterOwnerHome o;
  const std::uint64_t now = kRosterNow + 5;
  auto changed = grove_list_life_text(o.home, "fam", "2d", now);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, "(^_^)  private group fam's list of members lasts 2 days now: a computer removed while this one "
                      "is offline may stay in that long. It ends " +
                          when_label(now + 2 * 86'400'000, now) +
                          " unless this computer renews it, every hour while tovrin host runs here.\n");
  EXPECT_EQ(o.roster().serial, 2u);
  EXPECT_EQ(o.roster().lifetime_ms, 172'800'000u);
  EXPECT_EQ(grove_list_life_text(o.home, "fam", std::nullopt, now).value(),
            "private group fam: its list of members lasts 2 days and ends " + when_label(now + 2 * 86'400'000, now) +
                "; this computer renews it every hour while tovrin host runs here, and when you use the group here.\n");
  TempDir m;
  roster_member_home(m.path(), o.roster(), now);
  auto refused = grove_list_life_text(m.path(), "fam", "3d", now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "only the private group's owner can change how long its list lasts");
  EXPECT_TRUE(grove_list_life_text(m.path(), "fam", std::nullopt, now)
                  ->ends_with("; the computer holding its owner's key renews it every hour it's online.\n"));
  EXPECT_TRUE(grove_list_life_text(m.path(), "fam", std::nullopt, now + 3 * 86'400'000)
                  ->starts_with("private group fam is waiting for desk: its list of members ran out "));
  set_fixed_utc_offset_minutes(std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::groups
