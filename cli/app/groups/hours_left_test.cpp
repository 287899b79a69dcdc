// Friends' hours: budgets, time left, the record file and the words.
#include "cli/app/groups/hours_left.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Noon UTC on a fixed day, with the zone fixed at UTC unless a test says otherwise.
constexpr std::uint64_t kHoursNoon = 1'800'014'400'000;

struct FixedZone {
  explicit FixedZone(std::int32_t minutes) { set_fixed_utc_offset_minutes(minutes); }
  ~FixedZone() { set_fixed_utc_offset_minutes(std::nullopt); }
};

TEST(HoursLeft, TimeLeftRefillsClampsAndStartsEachDayAfresh) {
  FixedZone utc(0);
  const std::int64_t today = local_day_of(kHoursNoon);
  struct Case {
    std::string what;
    std::optional<Use> record;
    std::uint32_t hour_s, day_s;
    double now, today_left;
  };
  const std::vector<Case> cases = {
      {"no record: a full save", std::nullopt, 900, 14'400, 1800, 14'400},
      {"no record, a small day", std::nullopt, 900, 1000, 1000, 1000},
      {"half an hour refills half the hour", Use{0, kHoursNoon - 1'800'000, today, 100}, 900, 14'400, 450, 14'300},
      {"a save above the cap is clamped", Use{5000, kHoursNoon, today, 0}, 900, 14'400, 1800, 14'400},
      {"yesterday's use is forgotten", Use{1800, kHoursNoon, today - 1, 14'000}, 900, 14'400, 1800, 14'400},
      {"used past the day: never negative", Use{1800, kHoursNoon, today, 20'000}, 900, 14'400, 0, 0},
      {"a clock that went back adds nothing", Use{-50, kHoursNoon + 3'600'000, today, 0}, 900, 14'400, 0, 14'400},
  };
  for (const auto& c : cases) {
    HoursUsed used;
    if (c.record) used["ana"] = *c.record;
    const auto [now, day] = friend_time_left(used, "ana", c.hour_s, c.day_s, kHoursNoon);
    EXPECT_DOUBLE_EQ(now, c.now) << c.what;
    EXPECT_DOUBLE_EQ(day, c.today_left) << c.what;
  }
}

TEST(HoursLeft, TheLocalDayFollowsTheZoneWithinItsRange) {
  // 23:30 UTC is the next local day at +60 and the same day at -60.
  const std::uint64_t late = kHoursNoon + 11 * 3'600'000 + 1'800'000;
  const std::int64_t utc_day = std::int64_t(late / 86'400'000);
  {
    FixedZone east(60);
    EXPECT_EQ(local_day_of(late), utc_day + 1);
    EXPECT_EQ(local_offset_minutes(std::int64_t(late / 1000)), 60);
    EXPECT_EQ(next_local_midnight_ms(late), std::uint64_t(utc_day + 2) * 86'400'000 - 3'600'000);
  }
  {
    FixedZone west(-60);
    EXPECT_EQ(local_day_of(late), utc_day);
  }
  {
    // An offset read as +900 minutes is a zone 9 hours behind.
    FixedZone far(900);
    EXPECT_EQ(local_offset_minutes(std::int64_t(late / 1000)), -540);
  }
}

TEST(HoursLeft, BudgetsComeFromTheListCappedOrTheDefaults) {
  rings::Roster r;
  r.hours = {{"ana", 5000, 100'000}, {"bo", 600, 3600}};
  EXPECT_EQ(friend_budgets(r, "ana"), std::pair(3600u, 86'400u));
  EXPECT_EQ(friend_budgets(r, "bo"), std::pair(600u, 3600u));
  EXPECT_EQ(friend_budgets(r, "Ana"), std::pair(900u, 14'400u)) << "names match byte for byte";
}

TEST(HoursLeft, DurationAndBudgetWords) {
  const std::vector<std::pair<double, std::string>> durations = {
      {0, "none"}, {-5, "none"}, {NAN, "none"}, {INFINITY, "none"}, {59, "under a minute"}, {60, "1 minute"},
      {3600, "1 hour"}, {5400, "1 hour 30 minutes"}, {86'400, "24 hours"}, {7260, "2 hours 1 minute"},
      {7320, "2 hours 2 minutes"}};
  for (const auto& [s, words] : durations) EXPECT_EQ(hours_duration_text(s), words) << s;
  EXPECT_EQ(friend_hours_text(900, 14'400), "15 minutes an hour, saving up to 30 minutes, and 4 hours a day");
  EXPECT_EQ(friend_hours_text(1800, 21'600), "30 minutes an hour, saving up to 1 hour, and 6 hours a day");
  EXPECT_EQ(friend_hours_text(3600, 28'800), "all of its time, up to 8 hours a day");
  EXPECT_EQ(friend_hours_text(900, 0), "no time at all");
  EXPECT_EQ(friend_hours_text(0, 14'400), "no time at all");
}

TEST(HoursLeft, TypedTimesAreReadStrictly) {
  const std::vector<std::pair<std::string, std::uint32_t>> good = {
      {"30m", 1800}, {"1h", 3600}, {"60m", 3600}, {"0m", 0}, {"  30m ", 1800}, {"1H30M", 5400}, {"30m30m", 3600}};
  for (const auto& [text, seconds] : good) {
    auto parsed = hours_time_parse(text, "--day", 86'400);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, seconds) << text;
  }
  for (std::string bad : {"1h30m15m", "30", "m", "1.5h", "2 h", "1h 30m", "", "   ", "-30m", "99999999999999999999999h"}) {
    auto parsed = hours_time_parse(bad, "--day", 86'400);
    EXPECT_FALSE(parsed) << '"' << bad << '"';
  }
  EXPECT_EQ(hours_time_parse("90m", "--hour", 3600).error().text(),
            "--hour takes a time such as 30m, 2h or 1h30m, at most 1 hour, not \"90m\"");
  EXPECT_EQ(hours_time_parse("25h", "--day", 86'400).error().text(),
            "--day takes a time such as 30m, 2h or 1h30m, at most 24 hours, not \"25h\"");
  EXPECT_EQ(hours_time_parse("a\"b\x1b", "--day", 86'400).error().text(),
            "--day takes a time such as 30m, 2h or 1h30m, at most 24 hours, not \"a\\\"b\\u{1b}\"");
}

TEST(HoursLeft, TheRecordFileIsWrittenWholePrivateAndReadStrictly) {
  TempDir dir;
  const fs::path home = dir.path();
  HoursUsed used;
  used["bo"] = Use{1800, 1'700'000'000'000, 19'676, 0};
  used["ana"] = Use{12.5, 1'700'000'000'001, -3, NAN};
  ASSERT_TRUE(friends_hours_write(home, used));
  EXPECT_EQ(read_file(home / "friends-hours.json"),
            "{\"friends\":{\"ana\":{\"saved_s\":12.5,\"at_ms\":1700000000001,\"day\":-3,\"used_s\":null},"
            "\"bo\":{\"saved_s\":1800.0,\"at_ms\":1700000000000,\"day\":19676,\"used_s\":0.0}}}");
  EXPECT_EQ(test_support::mode_of(home / "friends-hours.json"), 0600u);
  // The null of a time that wasn't finite is no time: the whole file reads as empty.
  EXPECT_TRUE(friends_hours_load(home).empty());
  used.erase("ana");
  ASSERT_TRUE(friends_hours_write(home, used));
  EXPECT_EQ(friends_hours_load(home), used);

  const std::vector<std::string> unreadable = {
      "{\"friends\":{\"ana\":{\"saved_s\":1.0,\"at_ms\":1,\"day\":1}}}",
      "{\"friends\":{\"ana\":{\"saved_s\":1.0,\"saved_s\":2.0,\"at_ms\":1,\"day\":1,\"used_s\":0.0}}}",
      "{\"friends\":{\"ana\":{\"saved_s\":\"1\",\"at_ms\":1,\"day\":1,\"used_s\":0.0}}}",
      "{\"friends\":{\"ana\":{\"saved_s\":null,\"at_ms\":1,\"day\":1,\"used_s\":0.0}}}",
      "{\"friends\":{\"ana\":{\"saved_s\":1.0,\"at_ms\":-1,\"day\":1,\"used_s\":0.0}}}",
      "{\"friends\":{\"ana\":{\"saved_s\":1.0,\"at_ms\":1,\"day\":9223372036854775808,\"used_s\":0.0}}}",
      "{}",
      "not json",
      "{\"friends\":{},\"friends\":{\"ana\":{\"saved_s\":1.0,\"at_ms\":1,\"day\":1,\"used_s\":0.0}}}",
  };
  for (const auto& text : unreadable) {
    write_file(home / "friends-hours.json", text);
    EXPECT_TRUE(friends_hours_load(home).empty()) << text;
  }
  // A friend named twice keeps the later record; the others keep theirs.
  write_file(home / "friends-hours.json",
             "{\"friends\":{\"ana\":{\"saved_s\":1.0,\"at_ms\":1,\"day\":1,\"used_s\":0.0},"
             "\"bo\":{\"saved_s\":3.0,\"at_ms\":3,\"day\":3,\"used_s\":3.0},"
             "\"ana\":{\"saved_s\":2.0,\"at_ms\":2,\"day\":2,\"used_s\":2.0}}}");
  const HoursUsed twice = friends_hours_load(home);
  EXPECT_EQ(twice, (HoursUsed{{"ana", Use{2, 2, 2, 2}}, {"bo", Use{3, 3, 3, 3}}}));
  // Keys the record doesn't read are passed over, also when given twice.
  write_file(home / "friends-hours.json",
             "{\"note\":1,\"note\":{\"x\":1,\"x\":2},\"friends\":{\"ana\":{\"saved_s\":1.0,\"at_ms\":1,"
             "\"day\":1,\"used_s\":0.0,\"seen\":1,\"seen\":2}}}");
  EXPECT_EQ(friends_hours_load(home), (HoursUsed{{"ana", Use{1, 1, 1, 0}}}));
  fs::remove(home / "friends-hours.json");
  fs::create_directory(home / "friends-hours.json");
  EXPECT_TRUE(friends_hours_load(home).empty()) << "a folder in its place";
}

}  // namespace
}  // namespace tovrin::app::groups
