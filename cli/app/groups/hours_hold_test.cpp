// A friend's job against its hours: admission, refusals, the cut, giving back
// and settling.
#include "cli/app/groups/hours_hold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "base/text.hpp"
#include "base/encodings.hpp"
#include "cli/app/groups/give_take.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/hosting/job_counter.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kHoldNoon = 1'800'014'400'000;

// A list of one file whose rates make the sums round: 100 tokens a second read,
// 10 written, 1 ms a cached token.
proto::ModelList hold_list() {
  proto::ModelList list;
  proto::ListedFile f;
  f.file = "m.gguf";
  f.sha256 = std::string(64, 'a');
  f.rates = proto::Rates{100, 10, 1};
  list.files.push_back(f);
  return list;
}

struct HoldHost {
  TempDir dir;
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kHoldNoon);
  std::shared_ptr<Friends> friends;
  std::shared_ptr<FriendsHours> hours;
  proto::ModelList list = hold_list();
  std::optional<std::string> sha = std::string(64, 'A') + " ";
  NodeId ana = test_support::seeded_id(7);

  explicit HoldHost(std::uint32_t hour_s = 900, std::uint32_t day_s = 14'400, bool with_home = true) {
    set_fixed_utc_offset_minutes(0);
    auto clock = [n = now] { return n->load(); };
    const std::optional<fs::path> home = with_home ? std::optional(dir.path()) : std::nullopt;
    friends = std::make_shared<Friends>(test_support::seeded_id(2), home, clock);
    People people;
    people.labels[ana] = "ana";
    people.hours["ana"] = {hour_s, day_s};
    friends_set_people(*friends, people);
    hours = std::make_shared<FriendsHours>(home, clock, HoursUsed{});
  }
  ~HoldHost() { set_fixed_utc_offset_minutes(std::nullopt); }

  FriendAdmission admit(json::Json& body, std::uint64_t prompt, std::uint32_t& max_tokens, std::uint8_t cls = 2) {
    return friends_job_admit(friends, hours, list, sha, cls, ana, body, prompt, max_tokens);
  }
  std::string refusal(std::uint64_t prompt, std::uint32_t max_tokens) {
    json::Json body = json::Json::object();
    auto a = admit(body, prompt, max_tokens);
    const auto* r = std::get_if<FriendRefusal>(&a);
    return r ? fmt::format("{} {} {}", r->status, r->code, r->message) : "admitted";
  }
};

TEST(HoursHold, OnlyALabelledFriendsJobIsWeighedAndOnlyOnAListedFile) {
  HoldHost host;
  json::Json body = json::Json::object();
  std::uint32_t max_tokens = 10;
  EXPECT_TRUE(std::holds_alternative<NotFriendJob>(host.admit(body, 100, max_tokens, 1))) << "one's own computer";
  host.ana = test_support::seeded_id(8);
  EXPECT_TRUE(std::holds_alternative<NotFriendJob>(host.admit(body, 100, max_tokens))) << "no label";
  host.ana = test_support::seeded_id(7);
  host.sha = std::string(64, 'b');
  EXPECT_EQ(host.refusal(100, 10).substr(0, 25), "403 not_listed this compu");
  host.sha.reset();
  EXPECT_EQ(host.refusal(100, 10).substr(0, 14), "403 not_listed");
  EXPECT_FALSE(fs::exists(host.dir.path() / "friends-hours.json")) << "a refusal writes nothing";
}

TEST(HoursHold, RefusalsSayWhyAndWhen) {
  {
    HoldHost none(0, 14'400);
    EXPECT_EQ(none.refusal(100, 10),
              "429 friend_hours this computer gives you no time now: its owner set your hours here to none. Your "
              "steps go to another computer.");
  }
  HoldHost host;
  // 512 written tokens take 51.2 s; a prompt of 195,000 tokens 1950 s: more than the 1800 s saved.
  EXPECT_EQ(host.refusal(195'000, 10),
            "429 friend_hours this request needs more of this computer's time than your hours here save at once "
            "(30 minutes): send a shorter one, or send it to another computer.");
  // With 10 s saved, a need of 40 s waits (40 − 10) / 900 h = 120 s; one of 20 s the least, 60 s.
  host.hours = std::make_shared<FriendsHours>(std::nullopt, [n = host.now] { return n->load(); },
                                              HoursUsed{{"ana", Use{10, kHoldNoon, local_day_of(kHoldNoon), 0}}});
  const std::string later = host.refusal(3000, 100);  // 30 + 10 s
  EXPECT_NE(later.find("used up for now: enough comes back by"), std::string::npos) << later;
  EXPECT_NE(later.find(when_label(kHoldNoon + 120'000, kHoldNoon)), std::string::npos) << later;
  // A saved time that is not a number counts as nothing saved: the job waits, it isn't let through.
  host.hours = std::make_shared<FriendsHours>(std::nullopt, [n = host.now] { return n->load(); },
                                              HoursUsed{{"ana", Use{NAN, kHoldNoon, local_day_of(kHoldNoon), 0}}});
  EXPECT_NE(host.refusal(3000, 100).find("used up for now: enough comes back by"), std::string::npos);
  EXPECT_EQ(host.hours->used().at("ana").saved_s, 0.0);
  // Used up for the day: back at local midnight.
  host.hours = std::make_shared<FriendsHours>(std::nullopt, [n = host.now] { return n->load(); },
                                              HoursUsed{{"ana", Use{1800, kHoldNoon, local_day_of(kHoldNoon), 14'390}}});
  EXPECT_NE(host.refusal(3000, 100).find("used up for today: they come back"), std::string::npos);
}

TEST(HoursHold, AnAdmittedJobIsChargedCutToItsTimeAndGivenBackWhatItDidntUse) {
  HoldHost host;
  json::Json body = {{"stream", true}, {"stream_options", "odd"}, {"max_tokens", 100'000}, {"max_completion_tokens", 5}};
  std::uint32_t max_tokens = 100'000;
  auto admitted = host.admit(body, 1000, max_tokens);
  auto* hold = std::get_if<std::shared_ptr<FriendHold>>(&admitted);
  ASSERT_TRUE(hold);
  // The whole answer would take 10,000 s; the 1800 s saved hold (1800 − 10) × 10 tokens.
  EXPECT_DOUBLE_EQ((*hold)->held_s(), 1800);
  EXPECT_EQ(max_tokens, 17'900u);
  EXPECT_EQ(body["max_tokens"], 17'900);
  EXPECT_EQ(body["max_completion_tokens"], 17'900);
  EXPECT_EQ(body["stream_options"], json::Json({{"include_usage", true}}));
  EXPECT_FALSE((*hold)->usage_wanted());
  const Use charged = host.hours->used().at("ana");
  EXPECT_DOUBLE_EQ(charged.saved_s, 0);
  EXPECT_DOUBLE_EQ(charged.used_s, 1800);
  EXPECT_EQ(friends_hours_load(host.dir.path()).at("ana"), charged) << "written as charged";

  // The answer counted 1000 prompt tokens (400 cached) and 50 written: 6 + 0.4 + 5 s.
  EXPECT_TRUE(friend_hold_count_line(**hold, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"));
  EXPECT_FALSE(friend_hold_count_line(
      **hold, "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"prompt_tokens_details\":{\"cached_tokens\":400}}}"))
      << "a usage-only event the friend didn't ask for";
  EXPECT_EQ((*hold)->cached(), 400u);
  // Ana's computers did an hour for this person's: her give-and-take factor is 2.
  const GiveTakeStore store = GiveTakeStore::in_folder(host.dir.path());
  const std::uint32_t today = give_take_day(kHoldNoon);
  give_take_add(store, "c1", "ana", today, 0, 3'600'000);
  auto counts = hosting::JobCounter::counter_new(hosting::ContextArrangement::slots_only, 8192, 4);
  auto settled = friends_usage_note(**hold, *counts, host.list, FriendUsage{std::string(64, 'a'), 1000, 50});
  ASSERT_TRUE(settled);
  EXPECT_NEAR(settled->used_s, 11.4, 1e-9);
  EXPECT_EQ(settled->reference_ms, 11'400u);
  EXPECT_NEAR(host.hours->used().at("ana").used_s, 11.4, 1e-9);
  EXPECT_NEAR(host.hours->used().at("ana").saved_s, 1788.6, 1e-9);
  // The settling itself counts the job: the host's counts by the factor, give-and-take at the list's rates.
  EXPECT_NEAR(counts->counts().counts["ana"], 5.7, 1e-9);
  const std::string me = hex_encode(test_support::seeded_id(2));
  EXPECT_EQ(give_take_load(store).computers[me]["ana"][today].for_them, 11'400u);
  EXPECT_FALSE(friends_usage_note(**hold, *counts, host.list, FriendUsage{std::string(64, 'a'), 1000, 50})) << "once";
  EXPECT_NEAR(counts->counts().counts["ana"], 5.7, 1e-9) << "a second settling counts nothing";
  EXPECT_EQ(give_take_load(store).computers[me]["ana"][today].for_them, 11'400u);
  hold->reset();
  EXPECT_NEAR(host.hours->used().at("ana").used_s, 11.4, 1e-9) << "a settled hold gives nothing more back";
}

TEST(HoursHold, WithoutAHomeFolderGiveAndTakeLastsAsLongAsTheFriendsState) {
  HoldHost host(900, 14'400, false);
  const std::uint32_t today = give_take_day(kHoldNoon);
  // Ana's computers did an hour for this person's: her give-and-take factor is 2.
  give_take_add(host.friends->give_take(), "c1", "ana", today, 0, 3'600'000);
  auto counts = hosting::JobCounter::counter_new(hosting::ContextArrangement::slots_only, 8192, 4);
  const std::string me = hex_encode(test_support::seeded_id(2));
  for (std::uint64_t job = 1; job <= 2; ++job) {
    json::Json body = json::Json::object();
    std::uint32_t max_tokens = 50;
    auto admitted = host.admit(body, 1000, max_tokens);
    auto* hold = std::get_if<std::shared_ptr<FriendHold>>(&admitted);
    ASSERT_TRUE(hold);
    // 1000 prompt tokens read in 10 s and 50 written in 5 s.
    ASSERT_TRUE(friends_usage_note(**hold, *counts, host.list, FriendUsage{std::string(64, 'a'), 1000, 50}));
    if (job == 1) {
      EXPECT_NEAR(counts->counts().counts["ana"], 7.5, 1e-9) << "weighed by the record already held";
    }
    EXPECT_EQ(give_take_load(host.friends->give_take()).computers[me]["ana"][today].for_them, job * 15'000)
        << "job " << job;
  }
  EXPECT_FALSE(fs::exists(host.dir.path() / "give-and-take.json")) << "nothing written without a home folder";
}

TEST(HoursHold, AHoldDroppedUnsettledGivesEverythingBackAndYesterdaysOnlyTheSave) {
  HoldHost host;
  json::Json body = json::Json::object();
  std::uint32_t max_tokens = 100;
  {
    auto admitted = host.admit(body, 1000, max_tokens);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<FriendHold>>(admitted));
    EXPECT_DOUBLE_EQ(host.hours->used().at("ana").used_s, 20);  // 10 s read + 10 s written
  }
  EXPECT_DOUBLE_EQ(host.hours->used().at("ana").used_s, 0);
  EXPECT_DOUBLE_EQ(host.hours->used().at("ana").saved_s, 1800);
  auto admitted = host.admit(body, 1000, max_tokens);
  host.now->store(kHoldNoon + 13 * 3'600'000);  // past midnight: a new day
  admitted = NotFriendJob{};
  const Use after = host.hours->used().at("ana");
  EXPECT_DOUBLE_EQ(after.used_s, 0);
  EXPECT_DOUBLE_EQ(after.saved_s, 1800);
  EXPECT_EQ(after.day, local_day_of(kHoldNoon) + 1);
}

}  // namespace
}  // namespace tovrin::app::groups
