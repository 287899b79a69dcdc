#include "cli/app/anthropic/stream.hpp"

#include <gtest/gtest.h>

#include "cli/app/anthropic/errors.hpp"
#include "cli/app/anthropic/replays.hpp"
#include "cli/app/responses/stream_reading_test_support.hpp"
#include "base/json.hpp"

namespace tovrin::app {
namespace {

using tovrin::json::Json;
using agent::StepEvent;

using Read = testing_support::StreamRead<AnthropicReader>;

Read read_in_chunks(std::string_view body, const std::vector<std::size_t>& cuts) {
  return testing_support::read_in_chunks<AnthropicReader>(body, cuts);
}

// The same events and answer whether the body comes whole, in two pieces cut
// anywhere, or byte by byte.
Read read_every_way(std::string_view body) {
  return testing_support::read_every_way<AnthropicReader>(body,
                                                    [](const auto& stream) { return anthropic_answer_finish(stream, "m", "Anthropic"); });
}

std::string lines(std::initializer_list<const char*> events) {
  std::string out;
  for (const char* e : events) out += std::string("event: x\r\ndata: ") + e + "\r\n\r\n";
  return out;
}

const char* kStart = R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":1}}})";

TEST(AnthropicStream, AWholeAnswerReadsAlikeHoweverItIsCut) {
  const std::string body =
      lines({kStart,
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})",
             R"({"type":"ping"})",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
             R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu_1","name":"read","input":{}}})",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi "}})",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"there"}})",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\""}})",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":": \"a\"}"}})",
             R"({"type":"content_block_stop","index":2})",
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":50}})"}) +
      "data:{\"type\":\"message_stop\"}";  // the last line has no line end
  Read r = read_every_way(body);
  const std::vector<StepEvent> want = {
      agent::ReasoningPiece{"hmm"},
      agent::ToolCallPiece{.name = "read", .position = 0, .arguments = ""},
      agent::TextPiece{"Hi "},
      agent::TextPiece{"there"},
      agent::ToolCallPiece{.name = "read", .position = 0, .arguments = "{\"path\""},
      agent::ToolCallPiece{.name = "read", .position = 0, .arguments = ": \"a\"}"},
  };
  EXPECT_EQ(r.events, want);
  EXPECT_TRUE(r.stream.finished);
  auto a = anthropic_answer_finish(r.stream, "m", "Anthropic");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "Hi there");  // two deltas for block 1 went to it, not to the newest block
  EXPECT_EQ(a->reasoning, "hmm");
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls[0].id, "tu_1");
  EXPECT_EQ(a->calls[0].arguments, "{\"path\": \"a\"}");
  EXPECT_EQ(a->finish, agent::FinishReason::tool_calls);
  EXPECT_EQ(a->usage.read, 100u);
  EXPECT_EQ(a->usage.written, 50u);
  EXPECT_EQ(a->usage.cached, 90u);
  EXPECT_EQ(a->usage.cache_written, 0u);
  EXPECT_EQ(Json(anthropic_replay_blocks(r.stream)), Json::parse(R"([
    {"type":"thinking","thinking":"hmm","signature":"SIG"},
    {"type":"text","text":"Hi there"},
    {"type":"tool_use","id":"tu_1","name":"read","input":{"path":"a"}}])"));
}

TEST(AnthropicStream, FinishReasonsAndCalls) {
  struct Case {
    const char* name;
    std::string body;
    agent::FinishReason finish;
    std::vector<std::string> arguments;
  };
  const char* tool = R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})";
  const char* tool_with_input =
      R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"n","input":{"k":1}}})";
  const char* stop = R"({"type":"message_stop"})";
  const std::vector<Case> cases = {
      {"stop without a reason, one call", lines({kStart, tool, stop}), agent::FinishReason::tool_calls, {"{}"}},
      {"end_turn with a call", lines({kStart, tool, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", stop}),
       agent::FinishReason::tool_calls, {"{}"}},
      {"end_turn", lines({kStart, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", stop}),
       agent::FinishReason::stop, {}},
      {"max_tokens", lines({kStart, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}),
       agent::FinishReason::length, {}},
      {"window", lines({R"({"type":"message_delta","delta":{"stop_reason":"model_context_window_exceeded"}})"}),
       agent::FinishReason::length, {}},
      {"pause", lines({R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})"}), agent::FinishReason::other, {}},
      {"whole input", lines({tool_with_input, stop}), agent::FinishReason::tool_calls, {"{\"k\":1}"}},
      {"a line that gives a key twice, the later value standing",
       lines({kStart, R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_reason":"max_tokens"}})", stop}),
       agent::FinishReason::length, {}},
      {"delta before any block", lines({R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})", stop}),
       agent::FinishReason::stop, {}},
  };
  for (const auto& c : cases) {
    Read r = read_every_way(c.body);
    auto a = anthropic_answer_finish(r.stream, "m", "Anthropic");
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->finish, c.finish) << c.name;
    std::vector<std::string> args;
    for (const auto& call : a->calls) args.push_back(call.arguments);
    EXPECT_EQ(args, c.arguments) << c.name;
  }
}

TEST(AnthropicStream, FailuresAndStops) {
  Read r = read_in_chunks(lines({kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
                                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"}),
                          {});
  auto a = anthropic_answer_finish(r.stream, "m", "Anthropic");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, agent::StepFailureKind::busy);
  EXPECT_EQ(a.error().words, "Anthropic's answer stopped before it was finished");
  const auto stopped = anthropic_stopped_answer(r.stream);
  EXPECT_EQ(stopped.usage.read, 100u);
  EXPECT_TRUE(stopped.text.empty());

  r = read_in_chunks(lines({R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"category":"cyber"}}})"}), {});
  a = anthropic_answer_finish(r.stream, "claude-x", "Anthropic");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, agent::StepFailureKind::refused);
  EXPECT_EQ(a.error().words,
            "claude-x declined this step (its safety check, as cyber): say it another way, or choose another model with /model");
  r = read_in_chunks(lines({R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{}}})"}), {});
  EXPECT_EQ(anthropic_answer_finish(r.stream, "c", "A").error().words,
            "c declined this step (its safety check): say it another way, or choose another model with /model");

  r = read_in_chunks(lines({R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}), {});
  ASSERT_TRUE(r.stream.error);
  EXPECT_TRUE(r.stream.finished);
  EXPECT_EQ(anthropic_stream_error_outcome(r.stream.error->first, r.stream.error->second, "Anthropic"),
            (AnthropicOutcome{AnthropicVerdict::retry_later, "Anthropic stopped partway (overloaded_error): Overloaded",
                              std::nullopt}));
  r = read_in_chunks(lines({R"({"type":"error"})"}), {});
  EXPECT_EQ(anthropic_stream_error_outcome(r.stream.error->first, r.stream.error->second, "A").verdict,
            AnthropicVerdict::final);
  EXPECT_EQ(r.stream.error->first, "error");
}

TEST(AnthropicStream, ReplayFormsAndTheStore) {
  Read r = read_in_chunks(
      lines({R"({"type":"content_block_start","content_block":{"type":"redacted_thinking","data":"X"}})",
             R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
             R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"b","name":"n","input":{"z":1}}})",
             R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"cut"}})",
             R"({"type":"content_block_start","content_block":{"type":5}})"}),
      {});
  const auto blocks = anthropic_replay_blocks(r.stream);
  EXPECT_EQ(Json(blocks), Json::parse(R"([
    {"type":"redacted_thinking","data":"X"},
    {"type":"tool_use","id":"b","name":"n","input":{"z":1}}])"));
  // Arguments that give a key twice are kept as the tool runner reads them: the later value stands.
  Read twice = read_in_chunks(
      lines({R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"c","name":"read","input":{}}})",
             R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"path\":\"a\",\"path\":\"b\"}"}})"}),
      {});
  EXPECT_EQ(Json(anthropic_replay_blocks(twice.stream)),
            Json::parse(R"([{"type":"tool_use","id":"c","name":"read","input":{"path":"b"}}])"));
  const std::string key = "anthropic-replay-test";
  anthropic_replays_remember(key, {Json::parse(R"({"type":"text","text":"plain"})")});  // no thinking: not kept
  EXPECT_TRUE(anthropic_replays_snapshot(key).texts.empty());
  anthropic_replays_remember(key, blocks);
  EXPECT_TRUE(anthropic_replays_snapshot(key).calls.contains("b"));
  EXPECT_TRUE(replays_snapshot(key).calls.empty());  // the Responses store is another store
  anthropic_replays_forget(key);
  EXPECT_TRUE(anthropic_replays_snapshot(key).calls.empty());
}

}  // namespace
}  // namespace tovrin::app
