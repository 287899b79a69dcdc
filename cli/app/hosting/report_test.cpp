// The host report: window and limit, lanes, the board's entries and estimates,
// what each asker may see, the timing samples, and reading a report back.
#include "cli/app/hosting/report.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "cli/app/hosting/continue_check.hpp"

namespace tovrin::app::hosting {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<ReportState> state_of(ContextArrangement arrangement, std::uint32_t window) {
  return std::make_shared<ReportState>(JobCounter::counter_new(arrangement, window, 4));
}

TEST(Report, TheLimitIsTheWindowLessItsReserve) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {32768, 31744}, {32800, 31775}, {131072, 126976}, {1000, 0}};
  for (auto [window, limit] : cases) {
    auto s = state_of(ContextArrangement::shared, window);
    Report r = report_build(*s, 0, std::nullopt, true, Clock::now(), false);
    EXPECT_EQ(r.window, window);
    EXPECT_EQ(r.limit, limit);
    EXPECT_EQ(r.free, limit);
  }
  Report unknown = report_build(*state_of(ContextArrangement::slots_only, 0), 3, std::nullopt, false, Clock::now(), true);
  EXPECT_FALSE(unknown.window || unknown.limit || unknown.free);
  EXPECT_FALSE(unknown.serves);
  EXPECT_EQ(unknown.species, "pine");
  EXPECT_EQ(report_json(unknown),
            R"({"serves":false,"window":null,"limit":null,"free":null,"ratio":1.0,"lanes":4,"read":null,)"
            R"("write":null,"load_ms":0,"continues":null,"species":"pine","size":null,"running":[],"waiting":[]})");
}

TEST(Report, WithTheSidesApartALaneStaysFreeForTheOtherSide) {
  auto s = state_of(ContextArrangement::two_lanes, 65536);
  EXPECT_EQ(report_build(*s, 2, std::nullopt, true, Clock::now(), false).lanes, 3u);
  Grant own = s->counter->count_try_admit_now(false, JobEstimate{0, 0, 100, 0});
  Grant own2 = s->counter->count_try_admit_now(false, JobEstimate{0, 0, 100, 0});
  EXPECT_EQ(report_build(*s, 2, std::nullopt, true, Clock::now(), false).lanes, 2u);
  EXPECT_EQ(report_build(*s, 0, std::nullopt, true, Clock::now(), false).free, 63488u - 200u);
  auto one = std::make_shared<ReportState>(JobCounter::counter_new(ContextArrangement::two_lanes, 65536, 1));
  EXPECT_EQ(report_build(*one, 0, std::nullopt, true, Clock::now(), false).lanes, 0u);
}

TEST(Report, JobsAreListedWithTheirEstimatesOnceTheRatesAreKnown) {
  auto s = state_of(ContextArrangement::shared, 32768);
  const PeerNode friend_node{1};
  auto running = board_add_job(s, 2, friend_node, "run", 1000, 100, Expectation{50, 200}, true);
  running->job_mark_started();
  auto waiting = board_add_job(s, 3, std::nullopt, "wait", 500, 8000, Expectation{}, false);
  Report blind = report_build(*s, 2, friend_node, true, Clock::now(), false);
  ASSERT_EQ(blind.running.size(), 1u);
  ASSERT_EQ(blind.waiting.size(), 1u);
  EXPECT_FALSE(blind.running[0].ends_ms || blind.waiting[0].starts_ms);
  EXPECT_EQ(blind.running[0].tokens, 1100u);
  EXPECT_EQ(blind.running[0].job, "run");       // its own job
  EXPECT_FALSE(blind.waiting[0].job);           // the public network's, never shown
  s->pace_seed(100.0, 10.0);
  Report r = report_build(*s, 2, friend_node, true, Clock::now(), false);
  // Before its first token: (1000 − 200) / 100 s reading, less the time it ran, then 50 / 10 s writing.
  ASSERT_TRUE(r.running[0].ends_ms);
  EXPECT_NEAR(double(*r.running[0].ends_ms), 13000, 100);
  EXPECT_EQ(r.running[0].starts_ms, std::nullopt);
  // Four lanes, one running: the waiting job starts at once.
  EXPECT_EQ(r.waiting[0].starts_ms, 0u);
  EXPECT_EQ(r.waiting[0].ends_ms, 5000u + 60000u);
  Report other = report_build(*s, 1, PeerNode{2}, true, Clock::now(), false);
  EXPECT_FALSE(other.running[0].job);
  EXPECT_TRUE(other.waiting.empty());  // an own computer doesn't see the other side's queue
  running->job_finish();
  EXPECT_EQ(report_build(*s, 2, friend_node, true, Clock::now(), false).running.size(), 0u);
}

// The measured rates seed only a speed: a rate of 0 or below on record would make
// every estimate of the report a division by it.
TEST(Report, OnlyASpeedOnRecordSeedsThePace) {
  struct Case {
    std::optional<double> read, write;
    std::optional<double> seeded_read, seeded_write;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {100.0, 10.0, 100.0, 10.0},
      {0.0, 10.0, std::nullopt, 10.0},
      {100.0, -5.0, 100.0, std::nullopt},
      {inf, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = state_of(ContextArrangement::shared, 32768);
    s->pace_seed(c.read, c.write);
    const Pace p = s->pace_read();
    EXPECT_EQ(p.read, c.seeded_read);
    EXPECT_EQ(p.write, c.seeded_write);
  }
  // A speed that comes later still seeds a rate the unusable one left absent.
  auto s = state_of(ContextArrangement::shared, 32768);
  s->pace_seed(0.0, 0.0);
  auto waiting = board_add_job(s, 0, std::nullopt, "w", 1000, 100, Expectation{}, false);
  EXPECT_FALSE(report_build(*s, 0, std::nullopt, true, Clock::now(), false).waiting[0].ends_ms);
  s->pace_seed(100.0, 10.0);
  EXPECT_EQ(report_build(*s, 0, std::nullopt, true, Clock::now(), false).waiting[0].ends_ms, 10000u + 10000u);
}

TEST(Report, AStreamLineIsPassedOnOrHeldBackAndNotedAsItSays) {
  auto s = state_of(ContextArrangement::shared, 32768);
  auto asked = board_add_job(s, 0, std::nullopt, "a", 10, 10, {}, true);
  auto not_asked = board_add_job(s, 0, std::nullopt, "b", 10, 10, {}, false);
  const std::string usage_only = R"(data: {"choices":[],"usage":{"completion_tokens":3}})";
  EXPECT_TRUE(asked->job_note_stream_line(usage_only));
  EXPECT_FALSE(not_asked->job_note_stream_line(usage_only));
  for (const char* line : {": comment", "data: not json", "data: [1]",
                           R"(data: {"choices":[{"delta":{"content":"hi"}}],"usage":{"completion_tokens":1}})"})
    EXPECT_TRUE(not_asked->job_note_stream_line(line)) << line;
  EXPECT_EQ(not_asked->job().written.load(), 1u);
  // The chunk after "data:" is trimmed of any white space, not only spaces and
  // tabs: a form feed, a vertical tab or a no-break space before it still leaves
  // a token counted, or a usage-only chunk held back from a client that didn't ask.
  for (const char* gap : {"\f", "\v", "\xc2\xa0", "\xe3\x80\x80"}) {
    const std::uint64_t before = not_asked->job().written.load();
    EXPECT_TRUE(not_asked->job_note_stream_line(std::string("data:") + gap +
                                                R"({"choices":[{"delta":{"content":"x"}}]})" + gap + "\n"));
    EXPECT_EQ(not_asked->job().written.load(), before + 1) << "gap " << gap;
    EXPECT_FALSE(not_asked->job_note_stream_line(std::string("data:") + gap + usage_only.substr(6))) << "gap " << gap;
  }
  asked->job_mark_started();
  EXPECT_TRUE(not_asked->board_other_reading());
  EXPECT_TRUE(asked->job_note_stream_line(R"(data: {"choices":[{"delta":{"tool_calls":[]}}]})"));
  EXPECT_FALSE(not_asked->board_other_reading());
}

// The scan that counts tokens says what a parse of the chunk's delta would.
TEST(Report, APiecesTokenIsToldByAScanOfItsText) {
  const struct {
    const char* chunk;
    bool token;
  } cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})", true},
      {R"({"choices": [{"delta": {"content": " more"}}]})", true},  // spaces after the colons
      {R"({"choices":[{"delta":{"content":""}}]})", false},
      {R"({"choices":[{"delta":{"content":null}}]})", false},
      {R"({"choices":[{"delta":{}, "finish_reason":"stop"}]})", false},
      {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})", false},
      {R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning":"hm"}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":null}}]})", false},
      // A key's name inside a string is escaped, so it isn't taken for the key.
      {R"({"choices":[{"delta":{"content":"","x":"\"content\":\"y"}}]})", false},
      // The empty content first, a filled one after it.
      {R"({"choices":[{"delta":{"content":"","reasoning_content":"r"}}]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(line_brings_token(c.chunk), c.token) << c.chunk;
  // Through the tracker: scanned lines are counted as before.
  auto s = state_of(ContextArrangement::shared, 32768);
  auto job = board_add_job(s, 0, std::nullopt, "a", 10, 10, {}, false);
  for (const auto& c : cases) EXPECT_TRUE(job->job_note_stream_line(std::string("data: ") + c.chunk + "\n")) << c.chunk;
  EXPECT_EQ(job->job().written.load(), 6u);
  EXPECT_TRUE(job->job().first.has_value());
}

TEST(Report, TimingSamplesNeedEnoughTokens) {
  using json::Json;
  auto timings = [](int prompt_n, int predicted_n) {
    return Json{{"timings", {{"prompt_n", prompt_n}, {"prompt_ms", 1000.0}, {"predicted_n", predicted_n},
                             {"predicted_ms", 2000.0}}}};
  };
  EXPECT_EQ(timing_samples(timings(255, 15), {}, {}, 0), std::pair(std::optional<double>(), std::optional<double>()));
  EXPECT_EQ(timing_samples(timings(256, 16), {}, {}, 0), std::pair(std::optional<double>(256.0), std::optional<double>(8.0)));
  // Without the engine's timings: counted chunks, the first one belonging to the reading.
  EXPECT_FALSE(timing_samples(std::nullopt, 1.0, 1.0, 16).second);
  EXPECT_EQ(timing_samples(std::nullopt, 1.0, 2.0, 17).second, 8.0);
  const Json usage{{"usage", {{"prompt_tokens", 300}, {"completion_tokens", 33},
                              {"prompt_tokens_details", {{"cached_tokens", 44}}}}}};
  EXPECT_EQ(timing_samples(usage, 2.0, 4.0, 0), std::pair(std::optional<double>(128.0), std::optional<double>(8.0)));
}

TEST(Report, TheStartEstimateWaitsForALaneAndRoom) {
  const std::vector<Interval> two = {{0, 5, 1000}, {0, 8, 1000}};
  EXPECT_EQ(start_estimate({}, 10, std::nullopt, 2, 3), 3);
  EXPECT_EQ(start_estimate(two, 10, std::nullopt, 3, 0), 0);
  EXPECT_EQ(start_estimate(two, 10, std::nullopt, 2, 0), 5);
  EXPECT_EQ(start_estimate(two, 1500, 2000u, 4, 0), 8);
  EXPECT_EQ(start_estimate(two, 5000, 2000u, 4, 0), 8);  // never fits: the latest end
  EXPECT_EQ(start_estimate(two, 10, std::nullopt, 0, 0), 8);  // no lanes count as one
}

TEST(Report, ReadingAReportNeedsItsThreeKeysAndNoKeyTwice) {
  auto r = report_read(R"({"serves":true,"ratio":0.5,"lanes":2,"extra":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->load_ms, 0u);
  EXPECT_TRUE(r->running.empty());
  EXPECT_FALSE(report_read(R"({"serves":true,"ratio":0.5})"));
  EXPECT_FALSE(report_read(R"({"serves":true,"ratio":0.5,"lanes":2,"lanes":3})"));
  EXPECT_FALSE(report_read(R"({"serves":true,"ratio":0.5,"lanes":2,"running":[{"job":"x"}]})"));
  EXPECT_FALSE(report_read(R"({"serves":"yes","ratio":0.5,"lanes":2})"));
  // A job's id is a string, left out or null (no id); any other type is unreadable.
  EXPECT_TRUE(report_read(R"({"serves":true,"ratio":0.5,"lanes":2,"running":[{"tokens":1,"job":"a"}]})"));
  auto no_id = report_read(R"({"serves":true,"ratio":0.5,"lanes":2,"waiting":[{"tokens":1,"job":null}]})");
  ASSERT_TRUE(no_id) << no_id.error().text();
  ASSERT_EQ(no_id->waiting.size(), 1u);
  EXPECT_EQ(no_id->waiting[0].job, std::nullopt);
  EXPECT_FALSE(report_read(R"({"serves":true,"ratio":0.5,"lanes":2,"running":[{"tokens":1,"job":7}]})"));
  auto back = report_read(report_json(report_build(*state_of(ContextArrangement::shared, 32768), 0, std::nullopt,
                                                    true, Clock::now(), false)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->limit, 31744u);
}

TEST(ContinueCheck, TheAnswerIsCutAtTheLastSpaceBeforeItsMiddle) {
  const std::string words = "one, two, three, four, five, six, seven, eight, nine, ten, eleven, twelve";
  auto split = answer_split_half(words);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "one, two, three, four, five, six,");
  EXPECT_EQ(split->second, " seven, eight, nine, ten, eleven, twelve");
  EXPECT_TRUE(continuation_matches(split->second, " seven, eight"));
  EXPECT_FALSE(continuation_matches(split->second, "seven, eight"));
  EXPECT_FALSE(continuation_matches(split->second, "one"));
  EXPECT_FALSE(continuation_matches(split->second, ""));
  EXPECT_FALSE(answer_split_half("one two three four five"));
  EXPECT_FALSE(answer_split_half("abcdefghijklmnopqrstuvwxyz a b c d e"));  // no space before the middle
  EXPECT_FALSE(answer_split_half(" abcdefghijklmnopqrstuvwxyz a b c d e"));  // only one at the very start
  auto body = check_request_body("m", json::Json::array(), 8, true, "00000000000000ff");
  EXPECT_EQ(json::dump_compact(body),
            R"({"continue_final_message":true,"max_tokens":8,"messages":[],"model":"m",)"
            R"("prompt_cache_key":"tovrin-check-00000000000000ff","reasoning_effort":"low","stream":false,"temperature":0})");
}

}  // namespace
}  // namespace tovrin::app::hosting
