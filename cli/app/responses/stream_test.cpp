#include "cli/app/responses/stream.hpp"
#include "cli/app/responses/stream_reading_test_support.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

using tovrin::json::Json;
using agent::StepEvent;

using Read = testing_support::StreamRead<ResponsesReader>;

Read read_in_chunks(std::string_view body, const std::vector<std::size_t>& cuts) {
  return testing_support::read_in_chunks<ResponsesReader>(body, cuts);
}

// The same events and answer whether the body comes whole, in two pieces cut
// anywhere, or byte by byte.
Read read_every_way(std::string_view body) {
  return testing_support::read_every_way<ResponsesReader>(body,
                                                    [](const auto& stream) { return responses_answer_finish(stream, "m", "OpenAI"); });
}

const char* kFullStream =
    "event: response.created\r\n"
    "data: {\"type\":\"response.created\",\"response\":{}}\r\n\r\n"
    ": keep-alive comment\n\n"
    "data:{\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\"}}\n\n"
    "data: {\"type\":\"response.reasoning_summary_part.added\",\"output_index\":0}\n\n"
    "data: {\"type\":\"response.reasoning_summary_text.delta\",\"output_index\":0,\"delta\":\"A\"}\n\n"
    "data: {\"type\":\"response.reasoning_summary_part.added\",\"output_index\":0}\n\n"
    "data: {\"type\":\"response.reasoning_summary_text.delta\",\"output_index\":0,\"delta\":\"B\"}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\","
    "\"encrypted_content\":\"ENC\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"A\"},{\"type\":\"summary_text\",\"text\":\"B\"}]}}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":1,\"item\":{\"type\":\"message\",\"id\":\"msg_1\"}}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"output_index\":1,\"delta\":\"Hel\"}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"delta\":\"lo\"}\n\n"
    "data: {\"type\":\"response.output_text.done\",\"output_index\":1,\"text\":\"ignored\"}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":2,\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
    "\"call_id\":\"call_1\",\"name\":\"read\",\"arguments\":\"\"}}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":2,\"delta\":\"{\\\"pa\"}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":2,\"delta\":\"th\\\": \\\"a\\\"}\"}\n\n"
    "data: not json\n\n"
    "data: [DONE]\n\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":100,"
    "\"input_tokens_details\":{\"cached_tokens\":40},\"output_tokens\":20,\"output_tokens_details\":{\"reasoning_tokens\":7}}}}";

TEST(ResponsesStream, AWholeAnswerReadsAlikeHoweverItIsCut) {
  Read r = read_every_way(kFullStream);
  const std::vector<StepEvent> want = {
      agent::ReasoningPiece{"A"},
      agent::ReasoningPiece{"\n\n"},
      agent::ReasoningPiece{"B"},
      agent::TextPiece{"Hel"},
      agent::TextPiece{"lo"},
      agent::ToolCallPiece{.name = "read", .position = 0, .arguments = ""},
      agent::ToolCallPiece{.name = "read", .position = 0, .arguments = "{\"pa"},
      agent::ToolCallPiece{.name = "read", .position = 0, .arguments = "th\": \"a\"}"},
  };
  EXPECT_EQ(r.events, want);
  ASSERT_TRUE(r.stream.finished);
  EXPECT_TRUE(r.stream.items[2].arguments.complete_object());
  auto answer = responses_answer_finish(r.stream, "m", "OpenAI");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Hello");
  EXPECT_EQ(answer->reasoning, "A\n\nB");
  ASSERT_EQ(answer->calls.size(), 1u);
  EXPECT_EQ(answer->calls[0].id, "call_1");
  EXPECT_EQ(answer->calls[0].arguments, "{\"path\": \"a\"}");
  EXPECT_EQ(answer->finish, agent::FinishReason::tool_calls);
  EXPECT_EQ(answer->usage.read, 100u);
  EXPECT_EQ(answer->usage.cached, 40u);
  EXPECT_EQ(answer->usage.written, 20u);
  EXPECT_EQ(answer->usage.thinking, 7u);
  EXPECT_EQ(answer->usage.cache_written, std::nullopt);
  EXPECT_EQ(Json(responses_replay_items(r.stream)), Json::parse(R"([
    {"type":"reasoning","summary":[{"type":"summary_text","text":"A"},{"type":"summary_text","text":"B"}],"id":"rs_1","encrypted_content":"ENC"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello"}],"id":"msg_1"},
    {"type":"function_call","call_id":"call_1","name":"read","arguments":"{\"path\": \"a\"}","id":"fc_1"}])"));
}

std::string lines(std::initializer_list<const char*> events) {
  std::string out;
  for (const char* e : events) out += std::string("data: ") + e + "\n\n";
  return out;
}

TEST(ResponsesStream, AnswersFromPartsTheProviderReportedWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string body;
    const char* text;
    const char* reasoning;
    std::vector<std::string> arguments;
    agent::FinishReason finish;
  };
  const char* completed = R"({"type":"response.completed","response":{}})";
  const std::vector<Case> cases = {
      {"arguments never arrive",
       lines({R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c","name":"n"}})",
              completed}),
       "", "", {"{}"}, agent::FinishReason::tool_calls},
      {"arguments replaced when done",
       lines({R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c","name":"n"}})",
              R"({"type":"response.function_call_arguments.delta","delta":"{\"a\":"})",
              R"({"type":"response.function_call_arguments.done","arguments":"{\"b\":2}"})", completed}),
       "", "", {"{\"b\":2}"}, agent::FinishReason::tool_calls},
      {"arguments cut off",
       lines({R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c","name":"n"}})",
              R"({"type":"response.function_call_arguments.delta","delta":"{\"a\":"})",
              R"({"type":"response.function_call_arguments.delta","delta":" [1,"})", completed}),
       "", "", {"{\"a\": [1,"}, agent::FinishReason::tool_calls},
      {"items only in the final output",
       lines({R"({"type":"response.completed","response":{"output":[)"
              R"({"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","text":"x"},{"type":"text","text":"b"}]},)"
              R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"t1"},{"type":"reasoning_text","text":"t2"}]}]}})"}),
       "ab", "t1t2", {}, agent::FinishReason::stop},
      {"text only in the done item",
       lines({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m"}})",
              R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"whole"}]}})",
              completed}),
       "whole", "", {}, agent::FinishReason::stop},
      {"blank summary part dropped",
       lines({R"({"type":"response.output_item.added","item":{"type":"reasoning"}})",
              R"({"type":"response.reasoning_summary_part.added"})",
              R"({"type":"response.reasoning_summary_text.delta","delta":"  "})",
              R"({"type":"response.reasoning_summary_part.added"})",
              R"({"type":"response.reasoning_summary_text.delta","delta":"kept"})", completed}),
       "", "kept", {}, agent::FinishReason::stop},
      {"incomplete at the output limit",
       lines({R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"}),
       "", "", {}, agent::FinishReason::length},
      {"a line that gives a key twice is read, the later value standing",
       lines({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m"}})",
              R"({"type":"response.output_text.delta","output_index":0,"delta":"first","delta":"later"})",
              R"({"type":"response.completed","response":{"status":"x","status":"completed"}})"}),
       "later", "", {}, agent::FinishReason::stop},
      {"incomplete for another reason",
       lines({R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"other"}}})"}), "", "", {},
       agent::FinishReason::other},
  };
  for (const auto& c : cases) {
    Read r = read_every_way(c.body);
    auto a = responses_answer_finish(r.stream, "m", "OpenAI");
    ASSERT_TRUE(a) << c.name << ": " << a.error().words;
    EXPECT_EQ(a->text, c.text) << c.name;
    EXPECT_EQ(a->reasoning, c.reasoning) << c.name;
    std::vector<std::string> args;
    for (const auto& call : a->calls) args.push_back(call.arguments);
    EXPECT_EQ(args, c.arguments) << c.name;
    EXPECT_EQ(a->finish, c.finish) << c.name;
  }
}

TEST(ResponsesStream, FailuresStopsAndCounts) {
  // No final event: busy, even with text.
  Read r = read_every_way(lines({R"({"type":"response.output_text.delta","delta":"hi"})"}));
  EXPECT_EQ(r.events, std::vector<StepEvent>{agent::TextPiece{"hi"}});  // no item: only the sink
  auto a = responses_answer_finish(r.stream, "m", "OpenAI");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, agent::StepFailureKind::busy);
  EXPECT_EQ(a.error().words, "OpenAI's answer stopped before it was finished");
  // Content filter: refused, naming the chat body's model.
  r = read_in_chunks(lines({R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"}), {});
  a = responses_answer_finish(r.stream, "gpt-x", "OpenAI");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, agent::StepFailureKind::refused);
  EXPECT_EQ(a.error().words,
            "gpt-x declined this step (its content filter): say it another way, or choose another model with /model");
  // Errors in the stream: kept for the verdict, the stream counts as finished.
  r = read_in_chunks(lines({R"({"type":"error","code":"server_error","message":"boom"})"}), {});
  EXPECT_EQ(r.stream.error, std::pair(std::string("server_error"), std::string("boom")));
  EXPECT_TRUE(r.stream.finished);
  r = read_in_chunks(lines({R"({"type":"error","error":{"type":"overloaded"}})"}), {});
  EXPECT_EQ(r.stream.error, std::pair(std::string("overloaded"), std::string()));
  r = read_in_chunks(lines({R"({"type":"response.failed","response":{"error":{"message":"m"}}})"}), {});
  EXPECT_EQ(r.stream.error, std::pair(std::string("failed"), std::string("m")));
  // Counts that are negative or fractional keep the earlier value; the stopped answer has them.
  r = read_in_chunks(lines({R"({"type":"response.created"})",
                            R"({"type":"response.completed","response":{"usage":{"input_tokens":9,"input_tokens_details":{"cached_tokens":4,"cache_write_tokens":2}}}})",
                            R"({"type":"response.completed","response":{"usage":{"input_tokens":1.5,"input_tokens_details":{"cached_tokens":-1}}}})"}),
                     {});
  EXPECT_TRUE(r.stream.started);
  const auto stopped = responses_stopped_answer(r.stream);
  EXPECT_EQ(stopped.usage.read, 9u);
  EXPECT_EQ(stopped.usage.cached, 4u);
  EXPECT_EQ(stopped.usage.cache_written, 2u);
  EXPECT_TRUE(stopped.text.empty());
}

TEST(ResponsesStream, ReplayFormsOfItemsNeverReportedWhole) {
  Read r = read_in_chunks(
      lines({R"({"type":"response.output_item.added","item":{"type":"reasoning","id":"rs_9"}})",
             R"({"type":"response.output_item.added","item":{"type":"message","id":"item_2"}})",
             R"({"type":"response.output_text.delta","delta":"t"})",
             R"({"type":"response.output_item.added","item":{"type":"message","id":"msg_3"}})",
             R"({"type":"response.output_item.added","item":{"type":"function_call","id":"x","call_id":"c","name":"n"}})",
             R"({"type":"response.output_item.added","item":{"type":"web_search_call","id":"ws"}})"}),
      {});
  EXPECT_EQ(Json(responses_replay_items(r.stream)), Json::parse(R"([
    {"type":"reasoning","summary":[],"id":"rs_9"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"t"}]},
    {"type":"function_call","call_id":"c","name":"n","arguments":""}])"));
}

TEST(ResponsesStream, ReaderSaysWhenTheStreamFinishedWithinAChunk) {
  ResponsesReader reader;
  EXPECT_FALSE(reader.feed("data: {\"type\":\"response.created\"}\n", nullptr));
  EXPECT_FALSE(reader.feed("data: {\"type\":\"response.completed\",\"response\":{}}", nullptr));  // no line end yet
  EXPECT_TRUE(reader.feed("\n", nullptr));
}

}  // namespace
}  // namespace tovrin::app
