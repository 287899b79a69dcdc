// The job counter's admissions, lanes, friends' turns, back-off and fit.
#include "cli/app/hosting/job_counter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

JobEstimate est(std::uint64_t tokens) { return JobEstimate{0, 0, tokens, 0}; }

Task<Result<std::optional<Grant>>> wait_briefly(Ticket& t) {
  auto waiting = [](Ticket& t) -> Task<Result<std::optional<Grant>>> { co_return co_await t.wait(); };
  auto w = waiting(t);
  co_return co_await with_timeout(std::move(w), std::chrono::milliseconds(200));
}

// The grant the counter gave the ticket, if it gave one.
std::optional<Grant> take(Ticket& t) {
  auto rt = Runtime::create({});
  auto got = (*rt)->block_on(wait_briefly(t));
  (*rt)->shutdown();
  if (!got) return std::nullopt;
  return std::move(*got);
}

TEST(JobCounter, TwoLanesKeepASlotForTheOtherLane) {
  auto c = JobCounter::counter_new(ContextArrangement::two_lanes, 65536, 4);
  std::vector<Ticket> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(c->count_enqueue(true, est(1000), std::nullopt));
  EXPECT_EQ(c->running_count(), 3u);
  EXPECT_EQ(c->waiting_reasons(), std::vector<WaitReason>{WaitReason::slot});
  Ticket own = c->count_enqueue(false, est(1000), std::nullopt);
  EXPECT_EQ(c->running_count(), 4u);
  EXPECT_TRUE(take(own));
}

TEST(JobCounter, UnderOneWindowAPrivateRequestThatDoesNotFitHoldsBackThePublicOne) {
  auto c = JobCounter::counter_new(ContextArrangement::shared, 32768, 4);
  Ticket first = c->count_enqueue(false, est(20000), std::nullopt);
  auto running = take(first);
  ASSERT_TRUE(running);
  Ticket big = c->count_enqueue(false, est(20000), std::nullopt);
  Ticket small = c->count_enqueue(true, est(100), std::nullopt);
  EXPECT_EQ(c->waiting_reasons(), (std::vector<WaitReason>{WaitReason::tokens, WaitReason::behind}));
  running.reset();  // the first job ends: the big one starts, the small one follows
  EXPECT_TRUE(take(big));
  EXPECT_TRUE(take(small));
}

// The friend who has had least goes first; one who comes later is lifted to the
// least count of those already waiting, so arriving later never jumps ahead.
TEST(JobCounter, FriendsTakeTurnsByTheirCounts) {
  testing::TempDir dir;
  struct Case {
    double a, b;
    std::string first;
  };
  for (const Case& k : {Case{10, 3, "b"}, Case{3, 10, "b"}, Case{5, 5, "b"}}) {
    auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 1);
    testing::write_file(dir.path() / "f.json",
                        R"({"counts":{"a":)" + std::to_string(k.a) + R"(,"b":)" + std::to_string(k.b) + R"(},"last":null})");
    c->counts_load(dir.path() / "f.json");
    Ticket blocker = c->count_enqueue(false, est(10), std::nullopt);
    auto held = take(blocker);
    Ticket b = c->count_enqueue(true, est(10), "b");
    Ticket a = c->count_enqueue(true, est(10), "a");
    EXPECT_DOUBLE_EQ(c->counts().counts["a"], std::max(k.a, k.b));
    held.reset();
    auto got_a = take(a);
    auto got_b = take(b);
    EXPECT_EQ(bool(got_a), k.first == "a") << k.a << " " << k.b;
    EXPECT_EQ(bool(got_b), k.first == "b") << k.a << " " << k.b;
    EXPECT_EQ(c->counts().last, k.first);
  }
}

TEST(JobCounter, WhileAFriendRunsOnlyUnnamedPublicJobsMayStart) {
  auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 4);
  Ticket a = c->count_enqueue(true, est(10), "a");
  auto running = take(a);
  ASSERT_TRUE(running);
  Ticket b = c->count_enqueue(true, est(10), "b");
  Ticket unnamed = c->count_enqueue(true, est(10), std::nullopt);
  EXPECT_TRUE(take(unnamed));
  EXPECT_FALSE(take(b));
  running.reset();
  EXPECT_TRUE(take(b));
}

TEST(JobCounter, AdmitNowIsBusyWhileItsLaneWaitsAndWhenNothingFits) {
  auto c = JobCounter::counter_new(ContextArrangement::two_lanes, 65536, 4);
  std::vector<Ticket> held;
  for (int i = 0; i < 4; ++i) held.push_back(c->count_enqueue(true, est(10), std::nullopt));
  EXPECT_TRUE(c->count_try_admit_now(true, est(10)).busy());  // a public request waits
  EXPECT_EQ(c->count_try_admit_now(false, est(10)).state(), 0);
  EXPECT_EQ(c->busy_total(), 1u);
  auto none = JobCounter::counter_new(ContextArrangement::shared, 0, 4);
  EXPECT_TRUE(none->count_try_admit_now(true, est(1)).busy());  // N = 0 leaves no usable tokens
}

TEST(JobCounter, AJobSentBackWaitsUntilAnotherEndsOrItsBackOffPasses) {
  auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 4);
  Ticket t = c->count_enqueue(false, est(10), std::nullopt);
  auto g = take(t);
  ASSERT_TRUE(g);
  Ticket other = c->count_enqueue(false, est(10), std::nullopt);
  auto other_grant = take(other);
  Ticket again = c->count_requeue(std::move(*g));
  EXPECT_EQ(c->waiting_reasons(), std::vector<WaitReason>{WaitReason::backing_off});
  EXPECT_FALSE(take(again));  // 0.5 s back-off and no runtime to wake it
  other_grant.reset();        // a job ends: every back-off is cleared
  auto back = take(again);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->retries(), 1);
  EXPECT_EQ(c->requeued_total(), 1u);
}

TEST(JobCounter, AWithdrawnTicketLeavesTheQueueAndAnUntakenGrantIsReleased) {
  auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 1);
  {
    Ticket t = c->count_enqueue(false, est(10), std::nullopt);  // admitted, never taken
    EXPECT_EQ(c->running_count(), 1u);
  }
  EXPECT_EQ(c->running_count(), 0u);
  Ticket t1 = c->count_enqueue(false, est(10), std::nullopt);
  { Ticket t2 = c->count_enqueue(false, est(10), std::nullopt); }
  EXPECT_TRUE(c->waiting_reasons().empty());
}

TEST(JobCounter, OnlyTheNewest4096AdmissionNotesStay) {
  auto c = JobCounter::counter_new(ContextArrangement::slots_only, 0, 4);
  for (int i = 0; i < 5000; ++i) {
    Grant g = c->count_try_admit_now(false, est(1));
    ASSERT_EQ(g.state(), 0);
  }
  EXPECT_EQ(c->admission_notes().size(), 4096u);
  EXPECT_EQ(c->admitted_total(), 5000u);
}

// A body whose "messages" serialize to exactly `bytes` bytes.
json::Json body_of(std::size_t bytes) {
  json::Json b = json::Json::object();
  b["messages"] = json::Json::array({json::Json{{"content", std::string(bytes - 16, 'x')}}});
  return b;
}

TEST(JobFit, TheAnswerIsCappedToTheWindowOrThePromptRefused) {
  auto c = JobCounter::counter_new(ContextArrangement::shared, 32768, 4);
  json::Json b = body_of(90000);  // 30,000 text tokens
  b["max_completion_tokens"] = 100000;
  auto fit = c->count_fit_max_tokens(b);
  ASSERT_TRUE(std::holds_alternative<JobEstimate>(fit));
  EXPECT_EQ(std::get<JobEstimate>(fit).text, 30000u);
  EXPECT_EQ(std::get<JobEstimate>(fit).reserve, 30256u);
  EXPECT_EQ(b["max_tokens"], 1488);
  EXPECT_EQ(b["max_completion_tokens"], 1488);
  json::Json too_long = body_of(93000);  // 31,000
  auto refused = c->count_fit_max_tokens(too_long);
  ASSERT_TRUE(std::holds_alternative<FitRefusal>(refused));
  EXPECT_EQ(std::get<FitRefusal>(refused).reserve, 31256u);
  EXPECT_EQ(std::get<FitRefusal>(refused).context, 32768u);
  json::Json zero = body_of(30);
  zero["max_tokens"] = 0;
  (void)c->count_fit_max_tokens(zero);
  EXPECT_EQ(zero["max_tokens"], 1);
  EXPECT_FALSE(zero.contains("max_completion_tokens"));
  json::Json plain = body_of(30);
  auto slots = JobCounter::counter_new(ContextArrangement::slots_only, 0, 4);
  auto untouched = slots->count_fit_max_tokens(plain);
  EXPECT_EQ(std::get<JobEstimate>(untouched).max_tokens, 8192u);
  EXPECT_FALSE(plain.contains("max_tokens"));
}

TEST(JobFit, TheRatioIsTheLargestMeasureWithItsMarginHeldToHalfAndOne) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> measures;  // estimate, engine's count
    double ratio;
  };
  const std::vector<Case> cases = {
      {{}, 1.0},
      {{{10000, 4000}, {10000, 4500}}, 0.5},
      {{{10000, 9800}}, 1.0},
      {{{10000, 7000}}, 0.735},
      {{{1999, 100}}, 1.0},  // too small an estimate to measure
  };
  for (const auto& k : cases) {
    auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 4);
    for (auto [estimate, counted] : k.measures) c->count_measure_note(JobEstimate{estimate, 0, 0, 0}, counted);
    EXPECT_NEAR(c->count_measure_ratio(), k.ratio, 1e-9);
  }
  auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 4);
  c->count_measure_note(JobEstimate{4000, 500, 0, 0}, 100);  // fewer than its pictures: ratio 0, held to 0.5
  EXPECT_DOUBLE_EQ(c->count_measure_ratio(), 0.5);
}

TEST(JobFit, PromptEstimateLeavesInlinePicturesOutAndCountsTools) {
  json::Json b = json::Json::parse(
      R"({"messages":[{"content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAAAAAAAA"}}]}],)"
      R"("tools":[{"name":"x"}]})");
  const std::uint64_t bytes = json::dump_compact(b["messages"]).size() - 33;
  const std::uint64_t tools = json::dump_compact(b["tools"]).size();
  auto [text, pictures] = prompt_estimate(b);
  EXPECT_EQ(text, (bytes + 2) / 3 + (tools + 2) / 3);
  EXPECT_EQ(pictures, 0u);
  EXPECT_EQ(prompt_estimate(json::Json::parse(R"({"tools":null})")).first, 0u);
}

TEST(FriendCounts, ANewcomerIsLiftedToTheLeastActiveCountOrTheLastOne) {
  struct Case {
    Vtc counts;
    std::vector<std::string> others;
    double lifted;
  };
  const std::vector<Case> cases = {
      {{{{"a", 10}, {"b", 40}, {"c", 2}}, std::nullopt}, {"a", "b"}, 10},
      {{{{"a", 10}, {"b", 40}}, "b"}, {}, 40},
      {{{{"a", 10}}, "a"}, {}, 10},
      {{{}, std::nullopt}, {}, 0},
  };
  for (auto k : cases) {
    const std::string who = k.counts.counts.contains("c") ? "c" : "a";
    count_lift_newcomer(k.counts, who, k.others);
    EXPECT_DOUBLE_EQ(k.counts.counts[who], k.lifted);
  }
}

TEST(FriendCounts, TheFileIsRewrittenOnEveryChargeAndAnythingElseReadsAsEmpty) {
  testing::TempDir dir;
  const auto path = dir.path() / "friends-counts.json";
  testing::write_file(path, "[1,2]");
  auto c = JobCounter::counter_new(ContextArrangement::shared, 65536, 4);
  c->counts_load(path);
  EXPECT_TRUE(c->counts().counts.empty());
  c->counts_add("b", 3);
  c->counts_add("a", 12.5);
  for (double nothing : {0.0, -1.0, std::nan("")}) c->counts_add("a", nothing);
  EXPECT_EQ(testing::read_file(path), R"({"counts":{"a":12.5,"b":3.0},"last":null})");
  Vtc back = friend_counts_parse(testing::read_file(path));
  EXPECT_DOUBLE_EQ(back.counts["a"], 12.5);
}

// Charges and friends' admissions come from many jobs at once: whichever comes
// last, the file ends holding the counts as they stand, never an older text
// written after a newer one.
TEST(FriendCounts, TheFileEndsWithTheLatestCountsWhenJobsChargeAtOnce) {
  testing::TempDir dir;
  const auto path = dir.path() / "friends-counts.json";
  auto c = JobCounter::counter_new(ContextArrangement::slots_only, 0, 4);
  c->counts_load(path);
  constexpr int kThreads = 4;
  for (int round = 0; round < 60; ++round) {
    std::latch start(kThreads);
    std::vector<std::thread> jobs;
    for (int t = 0; t < kThreads; ++t)
      jobs.emplace_back([&c, &start, t, round] {
        const std::string name = "friend-" + std::to_string(t);
        start.arrive_and_wait();
        // One friend is admitted, which moves `last`; the others are charged.
        if (t == round % kThreads) Ticket ticket = c->count_enqueue(true, est(1), name);
        else c->counts_add(name, 1);
      });
    for (auto& j : jobs) j.join();
    const Vtc now = c->counts();
    const Vtc kept = friend_counts_parse(testing::read_file(path));
    ASSERT_EQ(kept.counts, now.counts) << "round " << round;
    ASSERT_EQ(kept.last, now.last) << "round " << round;
  }
}

TEST(FriendCounts, LastMayBeLeftOutAndOtherKeysArePassedOver) {
  struct Case {
    std::string text;
    std::size_t counts;
    std::optional<std::string> last;
  };
  const std::vector<Case> cases = {
      {R"({"counts":{"a":1.5}})", 1, std::nullopt},
      {R"({"counts":{"a":1.5},"last":null})", 1, std::nullopt},
      {R"({"counts":{"a":1.5,"b":2},"last":"b","kept":[1]})", 2, "b"},
      {R"({"last":"b"})", 0, std::nullopt},
      {R"({"counts":{"a":1.5},"last":3})", 0, std::nullopt},
  };
  for (const auto& k : cases) {
    const Vtc read = friend_counts_parse(k.text);
    EXPECT_EQ(read.counts.size(), k.counts) << k.text;
    EXPECT_EQ(read.last, k.last) << k.text;
  }
}

}  // namespace
}  // namespace tovrin::app::hosting
