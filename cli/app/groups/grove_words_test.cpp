// The words of private groups: time labels, lives, the join notice, the removal
// line, recent joins, a group's list of members and the doctor's entries.
#include "cli/app/groups/grove_words.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/app/groups/grove_doctor.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Times in UTC for the test's length.
struct WordsInUtc {
  WordsInUtc() { set_fixed_utc_offset_minutes(0); }
  ~WordsInUtc() { set_fixed_utc_offset_minutes(std::nullopt); }
};

constexpr std::uint64_t kWordsTue = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC, a Tuesday
constexpr std::uint64_t kWordsSixDays = 518'400'000;

TEST(GroveWords, TimeLabelsShowTheWeekdayWithinSixDaysAndTheDateBeyond) {
  WordsInUtc utc;
  EXPECT_EQ(when_label(kWordsTue, kWordsTue), "Tue 22:13");
  EXPECT_EQ(when_label(kWordsTue + kWordsSixDays - 1, kWordsTue), "Mon 22:13");
  EXPECT_EQ(when_label(kWordsTue + kWordsSixDays, kWordsTue), "20 Nov 22:13");
  EXPECT_EQ(when_label(kWordsTue - kWordsSixDays, kWordsTue), "8 Nov 22:13");
  EXPECT_EQ(when_label(kWordsTue - kWordsSixDays + 1, kWordsTue), "Wed 22:13");
  set_fixed_utc_offset_minutes(90);
  EXPECT_EQ(when_label(kWordsTue, kWordsTue), "Tue 23:43");
  set_fixed_utc_offset_minutes(120);
  EXPECT_EQ(when_label(kWordsTue, kWordsTue), "Wed 00:13");
}

TEST(GroveWords, ALifeIsInDaysWhenWholeElseInHours) {
  EXPECT_EQ(list_lifetime_text(86'400'000), "1 day");
  EXPECT_EQ(list_lifetime_text(172'800'000), "2 days");
  EXPECT_EQ(list_lifetime_text(129'600'000), "36 hours");
}

TEST(GroveWords, TheJoinNoticeNamesTheComputerAndHowToTakeItOut) {
  Joined link{"laptop", "1a2b3c4d5e", 1, "link", "bob", false};
  EXPECT_EQ(join_notice_text("home", link),
            "laptop, bob's computer, joined private group home by a link · fingerprint 1a2b 3c4d · not one you let in? "
            "tovrin group remove home laptop");
  struct Case {
    Joined joined;
    std::string start, end;
  };
  const std::vector<Case> cases = {
      {{"my.laptop_2", "1a2b3c4d", 1, "invite", std::nullopt, false}, "my.laptop_2 joined private group home by an invite",
       "remove home my.laptop_2"},
      {{"x", "1a2b3c4d", 1, "code", std::nullopt, true}, "x joined private group home by a spoken code", "remove home x"},
      {{"x", "1a2b3c", 1, "code", std::nullopt, false}, "x joined private group home by the code · fingerprint 1a2b3c ·",
       "remove home x"},
      {{"ana's laptop", "1a2b3c4d", 1, "invite", std::nullopt, false}, "'ana'\\''s laptop' joined",
       "remove home 'ana'\\''s laptop'"},
      {{"lap\x1b]52;c;aGk=\x07top", "1a2b3c4d", 1, "invite", std::nullopt, false}, "'lap]52;c;aGk=top' joined",
       "remove home 'lap]52;c;aGk=top'"},
  };
  for (const auto& c : cases) {
    const std::string text = join_notice_text("home", c.joined);
    EXPECT_TRUE(text.starts_with(c.start)) << text;
    EXPECT_TRUE(text.ends_with(c.end)) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
  }
}

TEST(GroveWords, TheRemovalLineSaysHowFarTheRemovalReached) {
  WordsInUtc utc;
  EXPECT_EQ(removal_result_line("laptop", "home", {}, kWordsTue), "(^_^)  laptop is removed from home; no other computer is in it.");
  EXPECT_EQ(removal_result_line("laptop", "home", {true, {"desk", "phone"}, kWordsTue}, kWordsTue),
            "(^_^)  laptop is removed from home: desk, phone has the new list, and every computer the removal reaches "
            "refuses laptop within 30 s.");
  EXPECT_EQ(removal_result_line("laptop", "home", {true, {}, kWordsTue + 60'000}, kWordsTue),
            "(-_-)  laptop is removed on this computer. The others hear when it's next online; until then laptop is "
            "refused only where it reaches, and everywhere from Tue 22:14.");
  EXPECT_EQ(removal_result_line("laptop", "home", {true, {}, std::nullopt}, kWordsTue),
            "(-_-)  laptop is removed on this computer. The others hear when it's next online; until then laptop is "
            "refused only where it reaches.");
}

TEST(GroveWords, RecentJoinsAreThoseOfTheLastDay) {
  const std::uint64_t now = 1'000'000'000;
  const std::vector<Joined> joins = {
      {"old", "1a2b3c4d", now - 86'400'000, "invite", std::nullopt, false},
      {"new", "1a2b3c4d99", now - 86'399'999, "link", std::nullopt, false},
      {"short", "1a2b3c4", now + 5, "code", std::nullopt, true},
  };
  const auto rows = recent_joins_rows(joins, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "new");
  EXPECT_EQ(rows[0].short_id, "1a2b 3c4d");
  EXPECT_EQ(rows[0].how, "a link");
  EXPECT_EQ(rows[1].short_id, "1a2b3c4");
  EXPECT_EQ(rows[1].how, "a spoken code");
}

TEST(GroveWords, TheHintAfterMakingAGroupNamesTheHostCommand) {
  EXPECT_EQ(host_for_group_hint("home", true),
            "next: tovrin group invite home   (then run tovrin host --no-public --group home)");
  EXPECT_EQ(host_for_group_hint("home", false), "next: tovrin group invite home   (then run tovrin host --group home)");
  EXPECT_FALSE(default_computer_label().empty());
}

TEST(GroveWords, AGroupsListShowsItsOwnerVersionLifeAndMembers) {
  WordsInUtc utc;
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "fam", "desk", kWordsTue));
  test_support::admit(home, "fam", 3, "a-very-long-laptop-name", "Ana", kWordsTue);
  auto text = grove_list_describe(home, "fam", kWordsTue);
  ASSERT_TRUE(text) << text.error().text();
  const std::string desk = hex_encode(test_support::seeded_id(2)).substr(0, 16);
  const std::string laptop = hex_encode(test_support::seeded_id(3)).substr(0, 16);
  EXPECT_EQ(*text, "private group fam · you own it · list of members version 2, lasting 3 days, until Fri 22:13\n"
                   "  desk             " + desk + "  yours · this computer\n"
                   "  a-very-long-laptop-name " + laptop + "  Ana's\n");
  // On the friend's computer, its list ran out long ago: the note follows.
  const fs::path other = dir.path() / "o";
  test_support::home_with_keys(other, 5, 3);
  GroveState state = grove_state_load(home, "fam").value();
  state.list_since_ms = kWordsTue;
  ASSERT_TRUE(grove_state_save(other, "fam", state));
  const std::uint64_t later = kWordsTue + 4 * 86'400'000;
  auto seen = grove_list_describe(other, "fam", later);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("owned by another account"), std::string::npos);
  EXPECT_NE(seen->find("  a-very-long-laptop-name " + laptop + "  Ana's · this computer\n"), std::string::npos) << *seen;
  EXPECT_TRUE(seen->ends_with("(-_-)  private group fam is waiting for desk: its list of members ran out Fri 22:13, and "
                              "that computer renews it when it's next online. This computer still works for you.\n"))
      << *seen;
  EXPECT_FALSE(grove_list_describe(home, "nope", kWordsTue));
}

TEST(GroveWords, TheDoctorAsksForTheServiceWhereThisComputerRenewsAList) {
  WordsInUtc utc;
  TempDir dir;
  const fs::path home = dir.path() / "h";
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "fam", "desk", kWordsTue));
  auto without = doctor_check_groups(home, false, kWordsTue);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_TRUE(without[0].attention);
  EXPECT_EQ(without[0].fix, "tovrin host --install");
  EXPECT_EQ(without[0].check, "private groups");
  EXPECT_EQ(without[0].message, "fam: renewing its list of members every hour needs tovrin host running here as a "
                                "background service; without it, the list is renewed only when you use the group "
                                "here; it ends Fri 22:13");
  auto with = doctor_check_groups(home, true, kWordsTue);
  ASSERT_EQ(with.size(), 1u);
  EXPECT_FALSE(with[0].attention);
  EXPECT_EQ(with[0].message, "fam: tovrin host's background service renews its list of members every hour; it ends Fri 22:13");
  // A joined group's list: nothing while it holds, a note once it ran out.
  const fs::path member = dir.path() / "m";
  test_support::home_with_keys(member, 5, 3);
  ASSERT_TRUE(grove_state_save(member, "fam", grove_state_load(home, "fam").value()));
  EXPECT_TRUE(doctor_check_groups(member, false, kWordsTue).empty());
  auto ran_out = doctor_check_groups(member, false, kWordsTue + 4 * 86'400'000);
  ASSERT_EQ(ran_out.size(), 1u);
  EXPECT_TRUE(ran_out[0].attention);
  EXPECT_FALSE(ran_out[0].fix);
  EXPECT_TRUE(ran_out[0].message.starts_with("private group fam is waiting for desk")) << ran_out[0].message;
}

}  // namespace
}  // namespace tovrin::app::groups
