// The guarded answer stream (limits, silences, breaks), whole answers as events,
// and hidden values put back into tool-call arguments.
#include "cli/app/places/answer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "base/json.hpp"

namespace tovrin::places {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Chunks handed out in order; then either the end, a failure, or a wait that
// never ends (until cancelled). `every` waits before each chunk. `ready`: the
// chunks, the end and the failure are there without waiting too (as a socket that
// holds them); `waits` counts the chunks waited for.
struct Script {
  std::deque<std::string> chunks;
  bool hang_after = false;
  bool repeat_forever = false;
  std::optional<Error> fail_after;
  std::chrono::milliseconds every{0};
  bool ready = false;
  int waits = 0;
};

ChunkNow now_of(std::shared_ptr<Script> s) {
  return [s]() -> std::optional<Result<std::optional<std::string>>> {
    if (!s->ready) return std::nullopt;
    if (!s->chunks.empty()) {
      std::string c = s->chunks.front();
      if (!s->repeat_forever) s->chunks.pop_front();
      return std::optional<std::string>(std::move(c));
    }
    if (s->fail_after) return std::unexpected(*s->fail_after);
    if (s->hang_after) return std::nullopt;
    return std::optional<std::string>();
  };
}

ChunkSource source(std::shared_ptr<Script> s) {
  return [s]() -> Task<Result<std::optional<std::string>>> {
    ++s->waits;
    if (s->every.count()) {
      Status slept = co_await sleep_for(s->every);
      if (!slept) co_return std::unexpected(std::move(slept).error());
    }
    if (!s->chunks.empty()) {
      std::string c = s->chunks.front();
      if (!s->repeat_forever) s->chunks.pop_front();
      co_return std::optional<std::string>(std::move(c));
    }
    if (s->fail_after) co_return std::unexpected(*s->fail_after);
    if (s->hang_after) {
      Status slept = co_await sleep_for(3600s);
      if (!slept) co_return std::unexpected(std::move(slept).error());
    }
    co_return std::optional<std::string>();
  };
}

struct Outcome {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> message;
  bool ended_after = false;
};

Task<Result<Outcome>> drain(DirectAnswerStream stream) {
  Outcome o;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) {
      o.message = item.error().text();
      break;
    }
    if (!*item) break;
    ++o.chunks;
    o.bytes += (*item)->size();
  }
  auto after = co_await stream.next();
  o.ended_after = after && !*after;
  co_return o;
}

class AnswerStream : public ::testing::Test {
 protected:
  Outcome read(std::shared_ptr<Script> s, AnswerLimits limits) {
    DirectAnswerStream stream(source(s), now_of(s), "your server at lab", limits, Clock::now());
    return runtime->block_on(drain(std::move(stream))).value();
  }
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(AnswerStream, ChunksPassThroughUntilTheEnd) {
  auto s = std::make_shared<Script>();
  s->chunks = {"data: a\n\n", "", "data: [DONE]\n\n"};
  Outcome o = read(s, {});
  EXPECT_EQ(o.chunks, 3u);
  EXPECT_EQ(o.bytes, 23u);
  EXPECT_FALSE(o.message);
  EXPECT_TRUE(o.ended_after);
}

// Chunks already there are taken without a wait, at most 16 in a row: then one is
// waited for (a stop or a cancellation is heard there).
TEST_F(AnswerStream, ChunksAlreadyThereWaitOnceARun) {
  auto s = std::make_shared<Script>();
  for (int i = 0; i < 40; ++i) s->chunks.push_back("data: a\n\n");
  s->ready = true;
  Outcome o = read(s, {});
  EXPECT_EQ(o.chunks, 40u);
  EXPECT_FALSE(o.message);
  EXPECT_TRUE(o.ended_after);
  EXPECT_EQ(s->waits, 2);  // the 17th and the 34th
}

TEST_F(AnswerStream, SilencesAndTheStepsEnd) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    bool ready;
    std::chrono::milliseconds wait;
    std::uint64_t want_chunks;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, false, 200ms, 0,
       "your server at lab sent nothing within 200 ms, so tovrin code stopped waiting for this step"},
      {"a pause after a chunk", {"data: a\n\n"}, false, 200ms, 1,
       "your server at lab sent nothing for 200 ms, so tovrin code stopped waiting for this step"},
      // Past the wait, the stream says so even when a chunk is there by then.
      {"a chunk there only after the wait", {"data: a\n\n"}, true, 0ms, 0,
       "your server at lab sent nothing within 0 ms, so tovrin code stopped waiting for this step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLimits limits;
    limits.first_wait = c.wait;
    limits.quiet_wait = c.wait;
    auto s = std::make_shared<Script>();
    s->chunks = c.chunks;
    s->hang_after = true;
    s->ready = c.ready;
    Outcome o = read(s, limits);
    EXPECT_EQ(o.chunks, c.want_chunks);
    EXPECT_EQ(o.message, c.want);
    EXPECT_TRUE(o.ended_after);
  }

  // Data keeps coming, but the step as a whole has its end.
  AnswerLimits step;
  step.step_time = 400ms;
  auto chatty = std::make_shared<Script>();
  chatty->chunks = {"data: x\n\n"};
  chatty->repeat_forever = true;
  chatty->every = 20ms;
  Outcome o = read(chatty, step);
  EXPECT_GT(o.chunks, 0u);
  EXPECT_EQ(o.message, "your server at lab went on past 400 ms for one step, so tovrin code stopped it");
}

TEST_F(AnswerStream, SizeAndLineLimits) {
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "chunks already there" : "chunks waited for");
    AnswerLimits limits;
    auto long_line = std::make_shared<Script>();
    long_line->chunks = {std::string(5 << 20, 'a'), std::string(4 << 20, 'a')};
    long_line->ready = ready;
    Outcome o = read(long_line, limits);
    EXPECT_EQ(o.chunks, 1u);
    EXPECT_EQ(o.message, "your server at lab sent a line longer than 8 MB, so tovrin code stopped reading it");

    // A line of exactly the limit, then a line feed, is fine.
    constexpr std::uint64_t kLine = 1 << 20;
    auto exact = std::make_shared<Script>();
    exact->chunks = {std::string(kLine, 'a'), "\nb"};
    exact->ready = ready;
    o = read(exact, {.line_limit = kLine});
    EXPECT_FALSE(o.message);

    std::string mib(1 << 20, 'a');
    mib.back() = '\n';
    auto big = std::make_shared<Script>();
    big->chunks = {mib};
    big->repeat_forever = true;
    big->ready = ready;
    o = read(big, limits);
    EXPECT_EQ(o.chunks, 64u);
    EXPECT_EQ(o.message, "your server at lab sent more than 64 MB for one step, so tovrin code stopped reading it");
  }
}

TEST_F(AnswerStream, ABrokenConnection) {
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "the failure already there" : "the failure waited for");
    auto broken = std::make_shared<Script>();
    broken->chunks = {"data: a\n\n"};
    broken->fail_after = Error::from_http(HttpFailure{.kind = NetFailure::Closed, .url = "http://x"});
    broken->ready = ready;
    Outcome o = read(broken, {});
    EXPECT_EQ(o.chunks, 1u);
    EXPECT_EQ(o.message, "your server at lab broke off: it closed the connection");
    EXPECT_TRUE(o.ended_after);
  }
}

TEST(WholeAnswer, BecomesOneEventAndTheEnd) {
  const std::string answer = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[
      {"id":"a","index":7,"type":"function","function":{"name":"f","arguments":"{}"}},
      {"id":"b","type":"function","function":{"name":"g","arguments":"{}"}},
      null]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3}})";
  auto text = direct_read_chat_answer(answer);
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->ends_with("\n\ndata: [DONE]\n\n"));
  ASSERT_TRUE(text->starts_with("data: "));
  auto event = json::parse_strict(text->substr(6, text->find("\n\n") - 6)).value();
  const auto& delta = event["choices"][0]["delta"];
  EXPECT_EQ(delta["content"], "hi");
  EXPECT_EQ(delta["tool_calls"][0]["id"], "a");
  EXPECT_EQ(delta["tool_calls"][0]["index"], 0);
  EXPECT_EQ(delta["tool_calls"][1]["index"], 1);
  EXPECT_EQ(delta["tool_calls"][2], (json::Json{{"index", 2}}));
  EXPECT_FALSE(delta.contains("role"));
  EXPECT_EQ(event["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(event["usage"]["prompt_tokens"], 3);

  auto no_content = direct_read_chat_answer(R"({"choices":[{"message":{"content":null}}]})").value();
  EXPECT_EQ(no_content,
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null,\"index\":0}],\"usage\":null}\n\ndata: [DONE]\n\n");
  EXPECT_FALSE(direct_read_chat_answer(R"({"choices":[]})"));
  // A server that writes a key twice is read with its later value.
  EXPECT_EQ(direct_read_chat_answer(R"({"choices":[{"message":{"content":"a","content":"b"}}],"usage":null})").value(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":null,\"index\":0}],\"usage\":null}"
            "\n\ndata: [DONE]\n\n");
  EXPECT_FALSE(direct_read_chat_answer("not json"));
}

}  // namespace
}  // namespace tovrin::places
