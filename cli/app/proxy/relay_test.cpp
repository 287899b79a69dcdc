// The Chat Completions relay: the system's comment lines, scrubbed values put
// back across chunks, one id for the answer, the flush before [DONE], and the
// task that feeds the caller from the body.
#include "cli/app/proxy/relay.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/app/proxy/answer/test_fakes.hpp"

namespace tovrin::app::proxy {
namespace {

using json::Json;
using namespace proxy::testing;

RelayState relay_state() {
  RelayState relay;
  relay.scrub_table = {{"‹SECRET_1›", "hunter2"}, {"‹EMAIL_1›", "a@b.c"}};
  return relay;
}

std::string data(const Json& chunk) { return "data: " + chunk.dump() + "\n"; }

Json delta_chunk(Json delta, Json extra = Json::object()) {
  Json c = {{"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}}})}};
  c.update(extra);
  return c;
}

TEST(ProxyRelay, SystemCommentLines) {
  ProxyState state;
  RelayState relay = relay_state();
  const std::string good = ": tovrin-settlement " + rings::settlement_json_write(settlement(1500, 7)) + "\n";
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {": tovrin-held {\"max\":1}\n", ""},
      {": tovrin-counted {}\n", ""},
      {": tovrin-routed {\"tier\":\"a\"}\r\n", ""},
      {": tovrin-settlement\n", ""},  // no blank: not the settlement line
      {": tovrin-anything\n", ""},
      {good, good},
      {": tovrin-settlement {\"job\":1}\n", ": tovrin-settlement {\"job\":1}\n"},
      {": tovrin\n", ": tovrin\n"},
      {": keep-alive\n", ": keep-alive\n"},
      {"\n", "\n"},
      {"\r\n", "\r\n"},
      {"event: x\n", "event: x\n"},
      {"data: {not json\n", "data: {not json\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_relay_line(relay, state, c.line), c.want) << c.line;
  EXPECT_EQ(spent(state), 1500u);  // counted once, by the one that read
}

TEST(ProxyRelay, ChunksAreRewrittenCompactWithTheFirstId) {
  ProxyState state;
  RelayState relay = relay_state();
  // Keys out of order and blanks around the JSON; no blank after the colon; CR LF.
  EXPECT_EQ(proxy_relay_line(relay, state, "data:   {\"object\":\"c\", \"id\":\"one\"}  \r\n"),
            "data: {\"id\":\"one\",\"object\":\"c\"}\n");
  EXPECT_EQ(proxy_relay_line(relay, state, "data:{\"id\":\"two\",\"n\":[1, 2]}\n"), "data: {\"id\":\"one\",\"n\":[1,2]}\n");
  EXPECT_EQ(proxy_relay_line(relay, state, "data: {\"n\":3}\n"), "data: {\"n\":3}\n");
  EXPECT_EQ(proxy_relay_line(relay, state, "data: 5\n"), "data: 5\n");
  EXPECT_EQ(proxy_relay_line(relay, state, "data: [DONE]\n"), "data: [DONE]\n");
}

TEST(ProxyRelay, PlaceholdersSplitAcrossChunksAndTheFlushBeforeDone) {
  ProxyState state;
  RelayState relay = relay_state();
  auto call = [](std::uint64_t index, std::string args) {
    return Json{{"index", index}, {"function", Json{{"arguments", std::move(args)}}}};
  };
  // Content holds back "‹SEC"; tool call 1 holds all of its arguments.
  EXPECT_EQ(proxy_relay_line(
                relay, state,
                data(delta_chunk({{"content", "key ‹SEC"}, {"tool_calls", Json::array({call(1, "{\"k\":\"‹EM")})}}))),
            data(delta_chunk({{"content", "key "}, {"tool_calls", Json::array({call(1, "{\"k\":\"")})}})));
  // The placeholder completed across the two chunks goes out as its value.
  EXPECT_EQ(proxy_relay_line(relay, state, data(delta_chunk({{"content", "RET_1› and ‹SECRET_2"}}))),
            data(delta_chunk({{"content", "hunter2 and "}})));
  // A tail longer than 39 bytes after the last ‹ is not held.
  const std::string long_tail = "‹" + std::string(40, 'x');
  EXPECT_EQ(proxy_relay_line(relay, state, data(delta_chunk({{"reasoning", long_tail}}))),
            data(delta_chunk({{"reasoning", long_tail}})));

  const std::string flushed = proxy_relay_line(relay, state, "data: [DONE]\n");
  EXPECT_EQ(flushed,
            "data: {\"choices\":[{\"delta\":{\"content\":\"‹SECRET_2\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"‹EM\"},\"index\":1}]},"
            "\"index\":0}]}\n\n"
            "data: [DONE]\n");
  // Nothing is held any more.
  EXPECT_EQ(proxy_relay_line(relay, state, "data: [DONE]\n"), "data: [DONE]\n");
}

TEST(ProxyRelay, ChoicesAndToolCallsHoldTheirTextApartInKeyOrder) {
  ProxyState state;
  RelayState relay = relay_state();
  Json tools = Json::array();
  for (std::uint64_t n : {2u, 10u}) tools.push_back({{"index", n}, {"function", {{"arguments", "‹T" + std::to_string(n)}}}});
  Json chunk = {{"choices", Json::array({Json{{"index", 1}, {"delta", {{"content", "b‹B"}}}},
                                         Json{{"delta", {{"content", "a‹A"}, {"tool_calls", tools}}}}})}};
  // The second choice has no index: it takes its position, 1, and shares choice 1's text.
  (void)proxy_relay_line(relay, state, data(chunk));
  Json third = {{"choices", Json::array({Json{{"index", 0}, {"delta", {{"reasoning_content", "r‹R"}}}}})}};
  (void)proxy_relay_line(relay, state, data(third));
  const std::string flushed = proxy_relay_line(relay, state, "data: [DONE]\n");
  EXPECT_EQ(flushed,
            "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"‹R\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"‹A\"},\"index\":1}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"‹T10\"},\"index\":10}]},"
            "\"index\":1}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"‹T2\"},\"index\":2}]},"
            "\"index\":1}]}\n\n"
            "data: [DONE]\n");
}

// Chunks the relay writes without a document and those it leaves to one (a
// float, a repeated key, a broken escape) are restored and given the first id
// alike; placeholders written as escapes are found in the decoded text.
TEST(ProxyRelay, EveryChunkFormIsRestoredAndGivenTheFirstId) {
  ProxyState state;
  RelayState relay = relay_state();
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"data: {\"id\":\"first \\u00e9\\n\\/\",\"object\":\"c\"}\n", "data: {\"id\":\"first é\\n/\",\"object\":\"c\"}\n"},
      {"data: {\"id\":\"two\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\\u2039SECRET_1\\u203a!\"}}]}\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hunter2!\"},\"index\":0}],\"id\":\"first é\\n/\"}\n"},
      {"data: {\"id\":\"3\",\"t\":1.5,\"choices\":[{\"delta\":{\"content\":\"‹EMAIL_1›\"},\"index\":0}]}\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a@b.c\"},\"index\":0}],\"id\":\"first é\\n/\",\"t\":1.5}\n"},
      // A repeated key is read with its later value, restored and given the first id.
      {"data: {\"id\":\"4\",\"id\":\"5\",\"choices\":[{\"delta\":{\"content\":\"x\",\"content\":\"‹SECRET_1›\"}}]}\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hunter2\"}}],\"id\":\"first é\\n/\"}\n"},
      // The strict parse refuses this one: it goes on as it came.
      {"data: {\"id\":\"\\ud800\"}\n", "data: {\"id\":\"\\ud800\"}\n"},
      // A tool call's arguments by its index; "-0" is index 0 and written 0.
      {"data: {\"choices\":[{\"index\":-0,\"delta\":{\"tool_calls\":[{\"index\":-0,\"function\":"
       "{\"arguments\":\"{\\\"k\\\":\\\"‹SECRET_1›\\\"}\"}}]}}],\"id\":\"6\"}\n",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{\\\"k\\\":\\\"hunter2\\\"}\"},"
       "\"index\":0}]},\"index\":0}],\"id\":\"first é\\n/\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_relay_line(relay, state, c.line), c.want) << c.line;
  EXPECT_FALSE(relay.finished);
  // A hidden value with a line break and a quote goes into a call's arguments
  // escaped, so the arguments the caller gathers still read as JSON; content
  // gets the value itself.
  RelayState block = relay_state();
  block.scrub_table["‹PRIVATE_KEY_1›"] = "-----BEGIN\nk\"ey";
  const std::string args_line =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"‹PRIVATE_KEY_1›\",\"tool_calls\":[{\"index\":0,"
      "\"function\":{\"arguments\":\"{\\\"k\\\":\\\"‹PRIVATE_KEY_1›\\\"}\"}}]}}]}\n";
  const std::string relayed = proxy_relay_line(block, state, args_line);
  const Json chunk = Json::parse(relayed.substr(6));
  const Json& delta = chunk["choices"][0]["delta"];
  EXPECT_EQ(delta["content"], "-----BEGIN\nk\"ey");
  EXPECT_EQ(Json::parse(delta["tool_calls"][0]["function"]["arguments"].get<std::string>())["k"], "-----BEGIN\nk\"ey");
  EXPECT_EQ(proxy_relay_line(relay, state, "data: {\"choices\":[{\"finish_reason\":\"stop\",\"index\":0}]}\n"),
            "data: {\"choices\":[{\"finish_reason\":\"stop\",\"index\":0}]}\n");
  EXPECT_TRUE(relay.finished);
}

// The task: lines cut across pieces, the routed record kept for the
// settlement's receipt, the spend counted once, a partial last line dropped.
class ProxyRelayTask : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

Task<Status> run_relay(std::shared_ptr<const ProxyState> state, std::unique_ptr<AnswerBody> body, FakeSink& sink) {
  RestoreMap table{{"‹SECRET_1›", "hunter2"}};
  Task<void> task = proxy_chat_relay_task(std::move(state), std::move(body), std::move(table), "m-1", sink);
  co_await std::move(task);
  co_return Status{};
}

TEST_F(ProxyRelayTask, FeedsTheCallerLineByLine) {
  auto place = std::make_shared<FakePlace>();
  auto state = public_state(place);
  rings::Routed routed{"fast", "mac", 1, false};
  const std::string routed_line = rings::job_record_line(routed);
  const std::string settle_line = rings::job_record_line(settlement(2500, 42));
  const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"‹SECRET_1›\"},\"index\":0}],\"id\":\"x\"}\n";
  FakeSink sink;
  auto result = runtime->block_on(run_relay(
      state, body_of({{routed_line.substr(0, 10)}, {routed_line.substr(10) + chunk.substr(0, 20)},
                      {chunk.substr(20) + "\n" + settle_line + "data: [DO"}, {"NE]"}}),
      sink));
  ASSERT_TRUE(result);
  EXPECT_EQ(sink.joined(),
            "\n"  // the blank line after the routed record
            "data: {\"choices\":[{\"delta\":{\"content\":\"hunter2\"},\"index\":0}],\"id\":\"x\"}\n\n" +
                settle_line +
                // The last line, a [DONE] without its line feed, isn't read: no end mark came.
                proxy_broken_stream_event());
  // One send for each read that completed lines (the second and third), none
  // for a read that completed none, and the closing event.
  EXPECT_EQ(sink.sends, 3u);
  EXPECT_EQ(spent(*state), 2500u);
  ASSERT_TRUE(runtime->block_on(receipts_reach(place, 1)));
  ASSERT_EQ(place->entries(), std::vector<std::uint64_t>{42});
  EXPECT_EQ(place->summaries()[0]["model"], "m-1");
  EXPECT_EQ(place->summaries()[0]["species"], "mac");
}

// A byte that isn't UTF-8 reaches the caller as U+FFFD, inside a chunk
// rewritten as JSON, never as the byte itself.
TEST_F(ProxyRelayTask, ABrokenByteInALineIsReplaced) {
  auto state = std::make_shared<ProxyState>();
  FakeSink sink;
  ASSERT_TRUE(runtime->block_on(run_relay(
      state, body_of({{"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xff\"},\"index\":0}]}\n\ndata: [DONE]\n\n"}}),
      sink)));
  EXPECT_EQ(sink.joined(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"caf\uFFFD\"},\"index\":0}]}\n\ndata: [DONE]\n\n");
}

TEST_F(ProxyRelayTask, EndsWhenTheCallerGoesOrTheBodyFails) {
  auto state = std::make_shared<ProxyState>();
  auto reads = std::make_shared<int>(0);
  FakeSink gone(1);
  ASSERT_TRUE(runtime->block_on(run_relay(state, body_of({{"a\nb\n"}, {"c\n"}, {"d\n"}}, reads), gone)));
  // The lines of one read go on together; the caller went at the second piece.
  EXPECT_EQ(gone.pieces, std::vector<std::string>{"a\nb\n"});
  EXPECT_EQ(gone.sends, 2u);
  EXPECT_EQ(*reads, 2);  // nothing more was read once the caller had gone

  FakeSink sink;
  ASSERT_TRUE(runtime->block_on(run_relay(state, body_of({{"a\n"}, {"", {}, true}, {"b\n"}}), sink)));
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"a\n", proxy_broken_stream_event()}));
}

// A body that ends or fails before its end says so in one error event, with no
// [DONE] after it; one that had ended (its [DONE], or a finish reason) ends as it is.
TEST_F(ProxyRelayTask, AnAnswerThatBreaksOffEndsWithOneErrorEvent) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\n\n";
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n";
  const std::string null_finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null,\"index\":0}]}\n\n";
  const BodyStep failure{"", {}, true};
  struct Case {
    const char* what;
    std::vector<BodyStep> body;
    bool broke_off;
  } cases[] = {
      {"text, then the end", {{text}}, true},
      {"text, then a failure", {{text}, failure}, true},
      {"a finish reason of null is no finish", {{text + null_finish}}, true},
      {"nothing at all", {}, true},
      {"text and its finish reason, then the end", {{text + finish}}, false},
      {"text and its finish reason, then a failure", {{text + finish}, failure}, false},
      {"[DONE], then a failure", {{text + "data: [DONE]\n\n"}, failure}, false},
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<ProxyState>();
    FakeSink sink;
    ASSERT_TRUE(runtime->block_on(run_relay(state, body_of(c.body), sink)));
    const std::string got = sink.joined();
    const std::string event = proxy_broken_stream_event();
    EXPECT_EQ(got.ends_with(event), c.broke_off) << c.what << ": " << got;
    EXPECT_EQ(got.find(event), c.broke_off ? got.size() - event.size() : std::string::npos) << c.what;
  }
  EXPECT_EQ(proxy_broken_stream_event(),
            "data: {\"error\":{\"message\":\"the upstream's answer broke off before it was finished\","
            "\"type\":\"tovrin_proxy\"}}\n\n");
}

TEST_F(ProxyRelayTask, ABodyEndingWithoutDoneStillGivesBackHeldText) {
  auto state = std::make_shared<ProxyState>();
  FakeSink sink;
  const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"a ‹SEC\"},\"index\":0}]}\n";
  ASSERT_TRUE(runtime->block_on(run_relay(state, body_of({{chunk}}), sink)));
  EXPECT_EQ(sink.joined(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"a \"},\"index\":0}]}\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"‹SEC\"},\"index\":0}]}\n\n" +
                proxy_broken_stream_event());
}

}  // namespace
}  // namespace tovrin::app::proxy
