// The pool's arithmetic: shapes, marks, reports, the table, estimates and the
// plan; the answer lines the relay reads and the request that continues an answer.
#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/proxy/chunk_tree.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::groups {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(PoolShape, AnswerLengthFollowsTheRequestsLimitAndTheKind) {
  struct Case {
    const char* request;
    JobKind kind;
    std::optional<std::uint32_t> max;
    std::uint64_t answer;
  } cases[] = {
      {R"({"messages":[],"max_tokens":0})", kJobAsk, 0, 1},
      {R"({"messages":[],"max_completion_tokens":5000000000})", kJobAsk, 4294967295u, 600},
      {R"({"messages":[],"max_completion_tokens":-1,"max_tokens":300})", kJobAsk, 300, 300},
      {R"({"messages":[],"max_tokens":1.5})", kJobAsk, std::nullopt, 600},
      {R"({"messages":[]})", kJobAsk, std::nullopt, 600},
      {R"({"messages":[]})", kJobHelper, std::nullopt, 400},
      {R"({"messages":[]})", kJobLong, std::nullopt, 1500},
  };
  for (const auto& c : cases) {
    const JobShape shape = job_shape_of(Json::parse(c.request), c.kind);
    EXPECT_EQ(shape.max_tokens, c.max) << c.request;
    EXPECT_EQ(shape.answer_tokens, c.answer) << c.request;
  }
  JobShape limited = job_shape_of(Json::parse(R"({"messages":[],"max_tokens":100})"), kJobAsk);
  job_shape_set_answer(limited, 900);
  EXPECT_EQ(limited.answer_tokens, 100u);
  EXPECT_EQ(expect_text(600, 0), "out=600; cached=0");
}

TEST(PoolShape, MarksHashEveryPrefixOnceAndNullToolsHashNothing) {
  const Json a = Json::parse(R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})");
  const auto marks = job_marks(a);
  ASSERT_EQ(marks.size(), 2u);
  // Each mark is the hash of the tools and the conversation up to that
  // message, the tools (none here: nothing is fed for them) and each message
  // ended by one 0xFF byte; the tokens are a third of the bytes, without the
  // tools' end byte, rounded up.
  auto hash_of = [](const std::string& text) {
    return siphash13(0, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  std::string first = json::dump_compact(a["messages"][0]) + "\xff";
  std::string both = first + json::dump_compact(a["messages"][1]) + "\xff";
  EXPECT_EQ(marks[0].hash, hash_of(first));
  EXPECT_EQ(marks[1].hash, hash_of(both));
  EXPECT_EQ(marks[0].tokens, (first.size() + 2) / 3);
  EXPECT_EQ(marks[1].tokens, (both.size() + 2) / 3);
  Json with_null = a;
  with_null["tools"] = nullptr;
  EXPECT_EQ(job_marks(with_null), marks);
  Json with_tools = a;
  with_tools["tools"] = Json::array({Json{{"type", "function"}}});
  const std::string tools = json::dump_compact(with_tools["tools"]);
  const auto tooled = job_marks(with_tools);
  ASSERT_EQ(tooled.size(), 2u);
  EXPECT_EQ(tooled[0].hash, hash_of(tools + "\xff" + first));
  EXPECT_EQ(tooled[0].tokens, (tools.size() + first.size() + 2) / 3);
  EXPECT_TRUE(job_marks(Json::parse(R"({"messages":"no"})")).empty());
}

TEST(PoolShape, PrefixHashesRunOnTheCallersHasherAndCount) {
  SipHasher13 hasher(0, 0);
  std::uint64_t count = 0;
  const std::uint64_t before = hasher.finish();
  EXPECT_TRUE(message_prefix_hashes(Json::array(), hasher, count).empty());
  EXPECT_TRUE(message_prefix_hashes(Json(), hasher, count).empty());
  EXPECT_EQ(hasher.finish(), before);
  EXPECT_EQ(count, 0u);
  // {} then {"a":1}: counts 3 and 11, tokens 1 and 4; members in any order
  // write the same text.
  const auto marks = message_prefix_hashes(Json::parse(R"([{},{"a":1}])"), hasher, count);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(marks[0].tokens, 1u);
  EXPECT_EQ(marks[1].tokens, 4u);
  EXPECT_EQ(hasher.finish(), marks[1].hash);
  SipHasher13 other(0, 0);
  std::uint64_t n = 0;
  const auto same = message_prefix_hashes(Json::parse(R"([{"b":2,"a":1}])"), other, n);
  SipHasher13 again(0, 0);
  std::uint64_t m = 0;
  EXPECT_EQ(message_prefix_hashes(Json::parse(R"([{"a":1,"b":2}])"), again, m), same);
}

TEST(PoolReport, ReadingRules) {
  auto ok = report_read(R"({"serves":true,"window":null,"limit":8192,"ratio":0.9,"lanes":2,"extra":[1,{"x":2}],
      "running":[{"tokens":10,"ends_ms":500}],"waiting":[{"tokens":5,"job":"ab"}]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->window, std::nullopt);
  EXPECT_EQ(ok->limit, 8192u);
  EXPECT_EQ(ok->load_ms, 0u);
  EXPECT_EQ(ok->continues, std::nullopt);
  ASSERT_EQ(ok->waiting.size(), 1u);
  EXPECT_EQ(ok->waiting[0].job, "ab");
  EXPECT_EQ(ok->running[0].ends_ms, 500u);
  for (const char* bad : {R"({"ratio":1,"lanes":1})", R"({"serves":true,"lanes":1})", R"({"serves":true,"ratio":1})",
                          R"({"serves":true,"ratio":1,"lanes":1,"lanes":2})",
                          R"({"serves":true,"ratio":1,"lanes":1,"running":[{"job":"x"}]})", "not json",
                          R"({"serves":"yes","ratio":1,"lanes":1})",
                          // null is none only for the keys that may be none
                          R"({"serves":true,"ratio":1,"lanes":1,"load_ms":null})",
                          R"({"serves":true,"ratio":1,"lanes":1,"running":null})",
                          R"({"serves":true,"ratio":1,"lanes":1,"waiting":null})"})
    EXPECT_FALSE(report_read(bad)) << bad;
}

Report pool_test_report(std::string_view text) { return *report_read(text); }

TEST(PoolTable, SizingExpectationsAndTheLineOfAComputer) {
  JobShape shape;
  shape.text_tokens = 3000;
  shape.answer_tokens = 600;
  const Report r = pool_test_report(R"({"serves":true,"limit":4096,"ratio":1.0,"lanes":1,"read":1000,"write":100})");
  const JobSizing s = shape_fits_report(r, shape);
  EXPECT_EQ(s.input, 3256u);
  EXPECT_EQ(s.allowance, 840u);
  EXPECT_EQ(s.total, 4096u);
  EXPECT_FALSE(s.too_long);
  shape.text_tokens = 3400;
  EXPECT_TRUE(shape_fits_report(r, shape).too_long);
  EXPECT_EQ(shape_fits_report(r, shape).need, 3400u + 256 + 512);

  std::chrono::steady_clock::time_point now{};
  auto table = pool_table_new([&] { return now; });
  const NodeId node{1};
  EXPECT_FALSE(pool_expect(*table, node, shape, 0));
  {
    std::lock_guard lock(table->lock);
    PoolEntry& e = table->entries[node];
    e.asked = true;
    e.reported_at = now;
    e.round_trip_s = 0.25;
    e.report = pool_test_report(R"({"serves":true,"ratio":1,"lanes":1,"read":100,"continues":true,
        "waiting":[{"tokens":1,"job":"j1","ends_ms":5000},{"tokens":1,"job":"j2"}]})");
  }
  shape.text_tokens = 744;  // input 1000
  auto expected = pool_expect(*table, node, shape, 0);
  EXPECT_FALSE(expected) << "a report without write gives no expectation";
  now += 2s;
  EXPECT_DOUBLE_EQ(*pool_waiting_left(*table, node, "j1"), 3.25);
  EXPECT_FALSE(pool_waiting_left(*table, node, "j2"));
  EXPECT_TRUE(pool_continues(*table, node));
  EXPECT_FALSE(pool_continues(*table, NodeId{2}));

  // Eight recent jobs are kept; a job without an expectation gets no ticket.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(pool_note_sent(*table, table, node, {{std::uint64_t(i), 1}}, std::nullopt));
  {
    std::lock_guard lock(table->lock);
    EXPECT_EQ(table->entries[node].recent.size(), 8u);
    EXPECT_EQ(table->entries[node].recent.front().marks[0].hash, 1u);
  }
  {
    auto ticket = pool_note_sent(*table, table, node, {}, Expectation{100, 4.0});
    ASSERT_TRUE(ticket);
    std::lock_guard lock(table->lock);
    EXPECT_EQ(table->entries[node].sent.size(), 1u);
  }
  std::lock_guard lock(table->lock);
  EXPECT_TRUE(table->entries[node].sent.empty()) << "dropping the ticket forgets the job";
}

TEST(PoolPlan, SchedulePositionsPickWithinTheRangeInOrder) {
  const std::vector<Estimate> c = {Estimate(Ready{2, 0, 0, 0, 0}), Estimate(Unsure{}), Estimate(Ready{1, 0, 0, 0, 0}),
                                   Estimate(NotServing{})};
  const auto unsure = [](const Estimate& e) { return std::holds_alternative<Unsure>(e); };
  EXPECT_EQ(schedule_positions_free(c, 0, 4), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(schedule_positions_free(c, 1, 4), (std::vector<std::size_t>{2}));
  EXPECT_EQ(schedule_positions_where(c, 0, 4, unsure), (std::vector<std::size_t>{1}));
  // An empty range, a range with nothing free, and one past the list's end.
  EXPECT_TRUE(schedule_positions_free(c, 2, 2).empty());
  EXPECT_TRUE(schedule_positions_free(c, 3, 4).empty());
  EXPECT_EQ(schedule_positions_free(c, 1, 99), (std::vector<std::size_t>{2}));
  EXPECT_EQ(schedule_positions_free(c, 3, 4).capacity(), 0u) << "nothing passing reserves no room";
}

TEST(PoolPlan, ScheduleOrder) {
  auto ready = [](double t) { return Estimate(Ready{t, 0, 0, 0, 0}); };
  EXPECT_EQ(schedule_order({ready(3), ready(1), ready(2)}, false, 0, kJobAsk), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(schedule_order({ready(2), ready(2)}, false, 0, kJobAsk), (std::vector<std::size_t>{0, 1}));
  // A sticky conversation stays unless another computer is more than a fifth faster.
  EXPECT_EQ(schedule_order({ready(8.5), ready(9), ready(10)}, true, 2, kJobAsk), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(schedule_order({ready(7.9), ready(9), ready(10)}, true, 2, kJobAsk), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(schedule_order({ready(8.5), ready(9), ready(10)}, true, 2, kJobHelper), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(schedule_order({ready(1), Estimate(Unsure{}), Estimate(NotServing{}), Estimate(TooLong{}), Estimate(Unsure{})},
                           false, 0, kJobAsk),
            (std::vector<std::size_t>{0, 1, 4, 2}));
}

TEST(PoolPlan, EstimatesFromAReport) {
  JobShape shape;
  shape.text_tokens = 0;
  shape.answer_tokens = 100;
  auto wait_of = [&](std::string_view report, std::vector<std::pair<std::uint64_t, double>> sent = {}) -> std::optional<double> {
    Estimate e = pool_estimate(pool_test_report(report), std::nullopt, std::nullopt, sent, 0, 0, 0, shape);
    if (auto* r = std::get_if<Ready>(&e)) return r->wait_s;
    return std::nullopt;
  };
  const std::string speeds = R"("serves":true,"ratio":1,"read":100,"write":10,)";
  EXPECT_EQ(wait_of("{" + speeds + R"("lanes":2,"running":[{"tokens":1}]})"), 0.0);
  EXPECT_EQ(wait_of("{" + speeds + R"("lanes":1,"running":[{"tokens":1}]})"), std::nullopt);
  const std::string two = R"("running":[{"tokens":1,"ends_ms":3000},{"tokens":1,"ends_ms":6000}]})";
  EXPECT_EQ(wait_of("{" + speeds + R"("lanes":1,)" + two), 6.0);
  EXPECT_EQ(wait_of("{" + speeds + R"("lanes":2,)" + two), 3.0);
  EXPECT_EQ(wait_of("{" + speeds + R"("lanes":3,)" + two), 0.0);
  EXPECT_EQ(wait_of("{" + speeds + R"("lanes":1})", {{10, 4.0}}), 4.0);
  // Speeds missing from the report come from the others' medians.
  const Report no_read = pool_test_report(R"({"serves":true,"ratio":1,"lanes":1,"write":10})");
  EXPECT_TRUE(std::holds_alternative<Unsure>(pool_estimate(no_read, std::nullopt, std::nullopt, {}, 0, 0, 0, shape)));
  EXPECT_TRUE(std::holds_alternative<Ready>(pool_estimate(no_read, 1200.0, std::nullopt, {}, 0, 0, 0, shape)));
  EXPECT_TRUE(std::holds_alternative<NotServing>(
      pool_estimate(pool_test_report(R"({"serves":false,"ratio":1,"lanes":1})"), 1.0, 1.0, {}, 0, 0, 0, shape)));
  EXPECT_TRUE(std::holds_alternative<Unsure>(pool_estimate(std::nullopt, 1.0, 1.0, {}, 0, 0, 0, shape)));
}

TEST(PoolPlan, CachedTokensLabelsAndTooLongPlans) {
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  std::deque<RecentJob> recent = {{now - 899s, {{1, 10}, {2, 20}, {3, 30}}}, {now - 900s, {{1, 10}, {2, 20}, {3, 30}, {4, 40}}}};
  EXPECT_EQ(pool_cached_tokens(recent, {{1, 11}, {2, 21}, {9, 99}}, now), 20u);
  EXPECT_EQ(pool_cached_tokens(recent, {{1, 11}, {2, 21}, {3, 31}, {4, 41}}, now), 30u);
  EXPECT_EQ(pool_cached_tokens(recent, {{7, 1}}, now), 0u);

  EXPECT_EQ(pool_computer_label(std::nullopt, Whose{}), "a computer \u00b7 free \u00b7 it can read this");
  EXPECT_EQ(pool_computer_label("birch", Whose{Whose::Kind::yours, {}}), "a Mac \u00b7 yours \u00b7 free");
  EXPECT_EQ(pool_computer_label("pine", Whose{Whose::Kind::friend_, "Ana"}),
            "an NVIDIA computer \u00b7 Ana's \u00b7 free \u00b7 it can read this");
  EXPECT_EQ(pool_computer_label("oak", Whose{Whose::Kind::owners, {}}),
            "another computer \u00b7 the owner's \u00b7 free \u00b7 it can read this");
  EXPECT_EQ(pool_computer_label("birch", Whose{Whose::Kind::this_computer, {}}), "this computer \u00b7 free");

  RoutingState grove;
  grove.pool = pool_table_new();
  std::vector<Candidate> candidates;
  const char* reports[] = {R"({"serves":true,"ratio":1,"lanes":1,"limit":2000,"window":2048})",
                           R"({"serves":true,"ratio":1,"lanes":1,"limit":4096,"window":4096})",
                           R"({"serves":false,"ratio":1,"lanes":1,"limit":1000})"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    NodeId id{};
    id[0] = i + 1;
    candidates.push_back(Candidate{std::nullopt, Whose{}, id});
    PoolEntry& e = grove.pool->entries[id];
    e.asked = true;
    e.report = pool_test_report(reports[i]);
  }
  JobShape shape;
  shape.text_tokens = 10000;
  auto plan = pool_plan(grove, candidates, shape, kJobAsk, {});
  ASSERT_TRUE(std::holds_alternative<TooLong>(plan));
  EXPECT_EQ(std::get<TooLong>(plan).window, 4096u);
  EXPECT_EQ(std::get<TooLong>(plan).need, 10000u + 256 + 512);
  shape.text_tokens = 100;
  plan = pool_plan(grove, candidates, shape, kJobAsk, {1});
  ASSERT_TRUE(std::holds_alternative<Plan>(plan));
  const Plan& p = std::get<Plan>(plan);
  EXPECT_EQ(p.order, (std::vector<std::size_t>{0, 2})) << "no speeds: unsure, then the one serving nothing";
  EXPECT_EQ(p.estimates.size(), 3u) << "an excluded computer keeps its estimate";
  EXPECT_EQ(p.labels[1], "a computer \u00b7 free \u00b7 it can read this");
}

TEST(PoolAnswerLengths, MedianOfTheLastOnceFiveAreKept) {
  const std::string model = "pool-test-lengths";
  for (std::uint64_t v : {100, 400, 200, 300}) schedule_note_answer_length(model, kJobLong, v);
  EXPECT_EQ(schedule_answer_length(model, kJobLong), 1500u);
  schedule_note_answer_length(model, kJobLong, 500);
  EXPECT_EQ(schedule_answer_length(model, kJobLong), 300u);
  schedule_note_answer_length(model, kJobLong, 0);
  EXPECT_EQ(schedule_answer_length(model, kJobLong), 300u) << "a length of 0 isn't kept";
  EXPECT_EQ(schedule_answer_length(model, kJobAsk), 600u);
}

TEST(PoolRelay, AnswerLines) {
  struct Case {
    const char* line;
    AnswerLine::Kind kind;
    std::optional<std::string> content;
    bool finished, tools;
  } cases[] = {
      {"data: [DONE]\n", AnswerLine::Kind::done, std::nullopt, false, false},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n", AnswerLine::Kind::delta, "Hel", false, false},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n", AnswerLine::Kind::finished,
       std::nullopt, true, false},
      {"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}", AnswerLine::Kind::delta, std::nullopt, false, false},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{}]}}]}", AnswerLine::Kind::delta, std::nullopt, false, true},
      {"data: {\"choices\":[{\"finish_reason\":\"length\"}]}", AnswerLine::Kind::finished, std::nullopt, true, false},
      {": tovrin-routed {}\n", AnswerLine::Kind::other, std::nullopt, false, false},
      {"data: {\"choices\":[{\"delta\":{}}]}", AnswerLine::Kind::other, std::nullopt, false, false},
      {"data: not json", AnswerLine::Kind::other, std::nullopt, false, false},
      {"data", AnswerLine::Kind::other, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const AnswerLine l = answer_line_read(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.content, c.content) << c.line;
    EXPECT_EQ(l.finished, c.finished) << c.line;
    EXPECT_EQ(l.tool_calls, c.tools) << c.line;
  }
  // Lines the chunk tree reads and lines it leaves to the document (a fraction, a
  // repeated key whose last one counts, broken UTF-8 read repaired): one reading.
  const struct Form {
    const char* line;
    AnswerLine::Kind kind;
    std::optional<std::string> content;
    bool finished, tools;
  } forms[] = {
      {R"(data: {"id": "c1", "choices": [{"index": 0, "delta": {"content": " more"}, "finish_reason": null}]})",
       AnswerLine::Kind::delta, " more", false, false},
      {R"(data:{"choices":[{"delta":{"content":"a\"b\\c\n\u00e9\ud83d\ude00"}}]}  )", AnswerLine::Kind::delta,
       "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80", false, false},
      {R"(data: {"choices":[{"delta":{"content":"x"},"logprobs":{"p":-0.25}}]})", AnswerLine::Kind::delta, "x", false,
       false},
      {R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", AnswerLine::Kind::delta,
       "b", false, false},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}", AnswerLine::Kind::delta, "a\xef\xbf\xbd", false,
       false},
      {R"(data: {"choices":[{"delta":{"tool_calls":null,"content":""},"finish_reason":null}]})", AnswerLine::Kind::other,
       std::nullopt, false, false},
      {R"(data: {"choices":[{"delta":{"tool_calls":false}}]})", AnswerLine::Kind::delta, std::nullopt, false, true},
      {R"(data: {"choices":[{"delta":"text","finish_reason":"stop"}]})", AnswerLine::Kind::finished, std::nullopt, true,
       false},
      {R"(data: {"choices":{"delta":{"content":"x"}}})", AnswerLine::Kind::other, std::nullopt, false, false},
      {R"(data: {"choices":[]})", AnswerLine::Kind::other, std::nullopt, false, false},
      {R"(data: {"choices":[{"delta":{"reasoning":"hm"},"finish_reason":"length"}]})", AnswerLine::Kind::delta,
       std::nullopt, true, false},
      {R"(data: {"choices":[{"delta":{"content":"x"}}]} trailing)", AnswerLine::Kind::other, std::nullopt, false, false},
  };
  proxy::ChunkTree tree;  // one tree for every line, as the relay keeps it
  for (const auto& f : forms) {
    for (const AnswerLine& l : {answer_line_read(f.line), answer_line_read(f.line, tree)}) {
      EXPECT_EQ(l.kind, f.kind) << f.line;
      EXPECT_EQ(l.content, f.content) << f.line;
      EXPECT_EQ(l.finished, f.finished) << f.line;
      EXPECT_EQ(l.tool_calls, f.tools) << f.line;
    }
  }
  // An error's status: a non-negative integer only (a fraction goes the document's way).
  const struct ErrorForm {
    const char* line;
    std::optional<std::uint64_t> status;
    std::optional<std::string> code;
    std::string message;
  } errors[] = {
      {R"(data: {"error":{"code":"host_paused","status":-0,"message":"paused"}})", 0u, "host_paused", "paused"},
      {R"(data: {"error":{"status":-3}})", std::nullopt, std::nullopt, "the answer failed"},
      {R"(data: {"error":{"status":503.0,"code":7}})", std::nullopt, std::nullopt, "the answer failed"},
      {R"(data: {"error":{"status":"503","message":"gone \"now\""}})", std::nullopt, std::nullopt, "gone \"now\""},
      {R"(data: {"error":{"status":18446744073709551615}})", 18446744073709551615u, std::nullopt, "the answer failed"},
  };
  for (const auto& c : errors) {
    const AnswerLine l = answer_line_read(c.line, tree);
    EXPECT_EQ(l.kind, AnswerLine::Kind::error) << c.line;
    EXPECT_EQ(l.status, c.status) << c.line;
    EXPECT_EQ(l.code, c.code) << c.line;
    EXPECT_EQ(l.message, c.message) << c.line;
  }
  EXPECT_EQ(answer_line_read(R"(data: {"error":"text","choices":[{"delta":{"content":"x"}}]})", tree).kind,
            AnswerLine::Kind::delta);
  const AnswerLine e = answer_line_read(R"(data: {"error":{"code":"engine_error","status":503}})");
  EXPECT_EQ(e.kind, AnswerLine::Kind::error);
  EXPECT_EQ(e.message, "the answer failed");
  EXPECT_EQ(e.status, 503u);
  EXPECT_EQ(e.code, "engine_error");
  EXPECT_EQ(group_error_event("gone"), "data: {\"error\":{\"message\":\"gone\",\"type\":\"tovrin_group\"}}\n\n");
}

TEST(PoolRelay, AContinuedRequestCarriesTheAnswerSoFar) {
  const Json request = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],
      "max_tokens":30,"max_completion_tokens":10,"stream":true})");
  const Json next = continue_body(request, "Hel", 25);
  EXPECT_EQ(next["messages"].back(), (Json{{"role", "assistant"}, {"content", "Hel"}}));
  EXPECT_EQ(next["continue_final_message"], true);
  EXPECT_EQ(next["max_tokens"], 5);
  EXPECT_EQ(next["max_completion_tokens"], 1);
  EXPECT_EQ(request["messages"].size(), 1u);
}

TEST(PoolSend, AttemptNumbers) {
  struct Case {
    std::optional<std::string> id;
    std::uint64_t n;
  } cases[] = {{std::nullopt, 0},   {"task", 0},          {"task.attempt", 0},     {"task.attempt+", 0},
               {"t.attempt-2", 0},  {"t.attemptx", 0},    {"t.attempt+3", 2},      {"t.attempt2.attempt5", 4},
               {"t.attempt1", 0},   {"t.attempt0", 0},    {"t.attempt123456789012345678901", 0}};
  for (const auto& c : cases) EXPECT_EQ(attempt_number_of(c.id), c.n) << c.id.value_or("(none)");
  const std::string id = pool_job_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, pool_job_id());
}

TEST(PoolLines, MachineLines) {
  EXPECT_EQ(rings::machine_comment_line({"", std::nullopt, std::nullopt}), ": tovrin-machine {\"label\":\"\"}\n\n");
  EXPECT_EQ(rings::machine_comment_line({"a \"b\"\n", 12, std::array<std::uint64_t, 5>{1, 2, 3, 4, 5}}),
            ": tovrin-machine {\"label\":\"a \\\"b\\\"\\n\",\"finish_ms\":12,\"terms\":[1,2,3,4,5]}\n\n");
  // Each time is written only when it is there, never as null.
  EXPECT_EQ(rings::machine_comment_line({"m", 7, std::nullopt}), ": tovrin-machine {\"label\":\"m\",\"finish_ms\":7}\n\n");
  EXPECT_EQ(rings::machine_comment_line({"m", std::nullopt, std::array<std::uint64_t, 5>{0, 0, 0, 0, 1}}),
            ": tovrin-machine {\"label\":\"m\",\"terms\":[0,0,0,0,1]}\n\n");
  EXPECT_EQ(rings::seconds_to_ms(0.0004), 0u);
  EXPECT_EQ(rings::seconds_to_ms(0.0006), 1u);
  EXPECT_EQ(rings::seconds_to_ms(0.0025), 3u);
  EXPECT_EQ(rings::seconds_to_ms(-1.0), 0u);
  EXPECT_EQ(rings::seconds_to_ms(std::nan("")), 0u);
  EXPECT_EQ(rings::seconds_to_ms(1e300), UINT64_MAX);
}

}  // namespace
}  // namespace tovrin::app::groups
