#include "cli/app/proxy/responses/writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/json.hpp"

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

// A writer whose ids count up per prefix: "msg_1", "call_1", "fc_1", ...
ResponsesWriter test_writer(CustomTools custom = {}, NamespacedTools namespaced = {}) {
  ResponsesWriterSetup setup;
  setup.id = "resp_x";
  setup.created_at = 1700000000;
  setup.model = "m";
  setup.echo = Json::parse(R"({"metadata":{},"top_p":null})");
  setup.custom_tools = std::move(custom);
  setup.namespaced = std::move(namespaced);
  setup.new_id = [counts = std::make_shared<std::map<std::string, int>>()](std::string_view prefix) {
    return std::string(prefix) + std::to_string(++(*counts)[std::string(prefix)]);
  };
  return ResponsesWriter(std::move(setup));
}

std::vector<std::string> lines(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + " " + tovrin::json::dump_compact(e.data));
  return out;
}

std::vector<std::string> names(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

void append(std::vector<SseEvent>& all, std::vector<SseEvent> more) {
  for (auto& e : more) all.push_back(std::move(e));
}

std::vector<SseEvent> run(ResponsesWriter& writer, const std::vector<AnswerPiece>& pieces, bool finish = true) {
  std::vector<SseEvent> events = writer.start();
  for (const auto& piece : pieces) append(events, writer.piece(piece));
  if (finish) append(events, writer.finish());
  return events;
}

TEST(ProxyResponsesWriter, TextAnswerStreamsExactEvents) {
  auto writer = test_writer();
  auto events = run(writer, {pieces::Text{"Hel"}, pieces::Text{"lo"}, pieces::Usage{10, 4, 5, 2}, pieces::Finish{"stop"}});
  const std::string head = R"({"background":false,"created_at":1700000000,"error":null,"id":"resp_x","incomplete_details":null,"metadata":{},"model":"m","object":"response",)";
  const std::string open = head + R"("output":[],"previous_response_id":null,"status":"in_progress","store":false,"top_p":null,"truncation":"disabled","usage":null})";
  const std::string message = R"({"content":[{"annotations":[],"text":"Hello","type":"output_text"}],"id":"msg_1","role":"assistant","status":"completed","type":"message"})";
  const std::string final_object = head + R"("output":[)" + message +
      R"(],"previous_response_id":null,"status":"completed","store":false,"top_p":null,"truncation":"disabled","usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":15}})";
  const std::vector<std::string> expected = {
      R"(response.created {"response":)" + open + R"(,"sequence_number":0,"type":"response.created"})",
      R"(response.in_progress {"response":)" + open + R"(,"sequence_number":1,"type":"response.in_progress"})",
      R"(response.output_item.added {"item":{"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"sequence_number":2,"type":"response.output_item.added"})",
      R"(response.content_part.added {"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"text":"","type":"output_text"},"sequence_number":3,"type":"response.content_part.added"})",
      R"(response.output_text.delta {"content_index":0,"delta":"Hel","item_id":"msg_1","logprobs":[],"output_index":0,"sequence_number":4,"type":"response.output_text.delta"})",
      R"(response.output_text.delta {"content_index":0,"delta":"lo","item_id":"msg_1","logprobs":[],"output_index":0,"sequence_number":5,"type":"response.output_text.delta"})",
      R"(response.output_text.done {"content_index":0,"item_id":"msg_1","logprobs":[],"output_index":0,"sequence_number":6,"text":"Hello","type":"response.output_text.done"})",
      R"(response.content_part.done {"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"text":"Hello","type":"output_text"},"sequence_number":7,"type":"response.content_part.done"})",
      R"(response.output_item.done {"item":)" + message + R"(,"output_index":0,"sequence_number":8,"type":"response.output_item.done"})",
      R"(response.completed {"response":)" + final_object + R"(,"sequence_number":9,"type":"response.completed"})",
  };
  EXPECT_EQ(lines(events), expected);
  EXPECT_TRUE(writer.is_done());
  auto whole = writer.whole_body();
  ASSERT_TRUE(whole);
  EXPECT_EQ(tovrin::json::dump_compact(*whole), final_object);
}

TEST(ProxyResponsesWriter, EachChangeOfKindClosesOneItemAndOpensTheNext) {
  auto writer = test_writer();
  auto events = run(writer, {pieces::Thinking{"hmm"}, pieces::Thinking{"."}, pieces::Text{"a"}, pieces::Thinking{"again"},
                             pieces::Text{""}, pieces::Finish{"stop"}});
  const std::vector<std::string> expected_names = {
      "response.created", "response.in_progress",
      "response.output_item.added", "response.content_part.added", "response.reasoning_text.delta",
      "response.reasoning_text.delta", "response.reasoning_text.done", "response.content_part.done",
      "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.reasoning_text.delta",
      "response.reasoning_text.done", "response.content_part.done", "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.completed"};
  EXPECT_EQ(names(events), expected_names);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data["sequence_number"], i);
  EXPECT_EQ(events[2].data["item"], Json::parse(R"({"content":[],"id":"rs_1","summary":[],"type":"reasoning"})"));
  EXPECT_EQ(events[3].data["part"], Json::parse(R"({"text":"","type":"reasoning_text"})"));
  EXPECT_EQ(events[4].data, Json::parse(R"({"content_index":0,"delta":"hmm","item_id":"rs_1","output_index":0,"sequence_number":4,"type":"response.reasoning_text.delta"})"));
  EXPECT_EQ(events[6].data["text"], "hmm.");
  EXPECT_EQ(events[23].data["delta"], "");
  EXPECT_EQ(events[23].data["output_index"], 3);

  const Json output = events.back().data["response"]["output"];
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0], Json::parse(R"({"content":[{"text":"hmm.","type":"reasoning_text"}],"encrypted_content":null,"id":"rs_1","summary":[],"type":"reasoning"})"));
  EXPECT_EQ(output[1]["id"], "msg_1");
  EXPECT_EQ(output[2]["id"], "rs_2");
  EXPECT_EQ(output[3]["content"][0]["text"], "");
  EXPECT_EQ(events.back().data["response"]["usage"], nullptr);
}

TEST(ProxyResponsesWriter, FinishReasonsDecideTheClosingEvent) {
  struct Case {
    std::optional<std::string> reason;
    const char* event;
    const char* details;
  } cases[] = {
      {std::nullopt, "response.completed", "null"},
      {"stop", "response.completed", "null"},
      {"tool_calls", "response.completed", "null"},
      {"length", "response.incomplete", R"({"reason":"max_output_tokens"})"},
      {"content_filter", "response.incomplete", R"({"reason":"content_filter"})"},
  };
  for (const auto& c : cases) {
    auto writer = test_writer();
    std::vector<AnswerPiece> pieces;
    if (c.reason) pieces.push_back(pieces::Finish{*c.reason});
    auto events = run(writer, pieces);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].name, c.event);
    const Json& response = events[2].data["response"];
    EXPECT_EQ(response["status"], c.reason == "length" || c.reason == "content_filter" ? "incomplete" : "completed");
    EXPECT_EQ(response["incomplete_details"], Json::parse(c.details));
    EXPECT_EQ(response["output"], Json::array());
    EXPECT_EQ(*writer.whole_body(), response);
  }
}

TEST(ProxyResponsesWriter, FailuresReportTheirMessageAndCode) {
  struct Case {
    const char* message;
    std::optional<std::string> code;
    const char* reported;
    const char* reported_code;
  } cases[] = {
      {"engine broke", std::nullopt, "engine broke", "server_error"},
      {"slow down", "rate_limited", "slow down", "rate_limited"},
      {"out", "budget", "the credits for this request ran out partway through the answer: --budget gives each request more",
       "insufficient_quota"},
      {"This model's MAXIMUM Context Length is 8192", std::nullopt,
       "the conversation doesn't fit the model's context: This model's MAXIMUM Context Length is 8192",
       "context_length_exceeded"},
  };
  for (const auto& c : cases) {
    auto writer = test_writer();
    auto events = run(writer, {pieces::Text{"partial"}}, false);
    append(events, writer.fail(c.message, c.code));
    ASSERT_EQ(events.back().name, "response.failed");
    const Json& response = events.back().data["response"];
    EXPECT_EQ(response["status"], "failed");
    EXPECT_EQ(response["error"], (Json{{"code", c.reported_code}, {"message", c.reported}}));
    EXPECT_EQ(response["output"], Json::array()) << "the open item is lost";
    EXPECT_EQ(events.back().data["sequence_number"], events.size() - 1);
    EXPECT_TRUE(writer.is_done());
    EXPECT_TRUE(writer.finish().empty());
    EXPECT_TRUE(writer.fail("again", std::nullopt).empty());
    EXPECT_TRUE(writer.piece(pieces::Text{"late"}).empty());
    EXPECT_EQ(writer.whole_body().error(), (WholeError{c.reported, c.reported_code}));
  }
}

TEST(ProxyResponsesWriter, AnErrorPieceFailsAfterFinishedItemsAndFinishEndsFailure) {
  auto writer = test_writer();
  auto events = run(writer, {pieces::Text{"a"}, pieces::Thinking{"b"}, pieces::Error{std::nullopt, "gone"}}, false);
  EXPECT_EQ(events.back().name, "response.failed");
  EXPECT_EQ(events.back().data["response"]["output"].size(), 1u);
  EXPECT_EQ(writer.whole_body().error(), (WholeError{"gone", "server_error"}));

  auto finished = test_writer();
  run(finished, {pieces::Text{"a"}});
  EXPECT_TRUE(finished.fail("late", std::nullopt).empty());
  EXPECT_TRUE(finished.whole_body().has_value());
}

TEST(ProxyResponsesWriter, KeepAliveShowsOnlyFinishedItemsAndKeepsNumbering) {
  auto writer = test_writer();
  auto events = run(writer, {pieces::Thinking{"t"}, pieces::Text{"x"}, pieces::Usage{3, 0, 1, 0}}, false);
  append(events, writer.keep_alive());
  const Json& response = events.back().data["response"];
  EXPECT_EQ(events.back().name, "response.in_progress");
  EXPECT_EQ(response["status"], "in_progress");
  ASSERT_EQ(response["output"].size(), 1u);
  EXPECT_EQ(response["output"][0]["type"], "reasoning");
  EXPECT_EQ(response["usage"]["total_tokens"], 4);
  append(events, writer.piece(pieces::Usage{7, 2, 3, 1}));
  append(events, writer.finish());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data["sequence_number"], i);
  const Json& final_response = events.back().data["response"];
  EXPECT_EQ(final_response["usage"]["input_tokens"], 7);
  EXPECT_EQ(final_response["usage"]["total_tokens"], 10);
  EXPECT_EQ(final_response["id"], events[0].data["response"]["id"]);
  EXPECT_EQ(final_response["created_at"], events[0].data["response"]["created_at"]);
}

TEST(ProxyResponsesWriter, ToolCallsBecomeCompleteItems) {
  auto writer = test_writer({"patch", "ns__run"}, {{"ns__run", {"ns", "run"}}, {"ns__ls", {"ns", "ls"}}});
  auto events = run(writer, {pieces::Text{"I'll look."}, pieces::ToolCall{"ns__ls", R"({"path": "."})"},
                             pieces::ToolCall{"patch", R"({"input":"*** Begin"})"},
                             pieces::ToolCall{"ns__run", "not json"}, pieces::Finish{"tool_calls"}});
  const std::vector<std::string> expected = {
      R"(response.output_item.added {"item":{"arguments":"","call_id":"call_1","id":"fc_1","name":"ls","namespace":"ns","status":"in_progress","type":"function_call"},"output_index":1,"sequence_number":8,"type":"response.output_item.added"})",
      R"(response.function_call_arguments.delta {"delta":"{\"path\": \".\"}","item_id":"fc_1","output_index":1,"sequence_number":9,"type":"response.function_call_arguments.delta"})",
      R"(response.function_call_arguments.done {"arguments":"{\"path\": \".\"}","item_id":"fc_1","output_index":1,"sequence_number":10,"type":"response.function_call_arguments.done"})",
      R"(response.output_item.done {"item":{"arguments":"{\"path\": \".\"}","call_id":"call_1","id":"fc_1","name":"ls","namespace":"ns","status":"completed","type":"function_call"},"output_index":1,"sequence_number":11,"type":"response.output_item.done"})",
      R"(response.output_item.added {"item":{"call_id":"call_2","id":"ctc_1","input":"","name":"patch","status":"in_progress","type":"custom_tool_call"},"output_index":2,"sequence_number":12,"type":"response.output_item.added"})",
      R"(response.custom_tool_call_input.delta {"delta":"*** Begin","item_id":"ctc_1","output_index":2,"sequence_number":13,"type":"response.custom_tool_call_input.delta"})",
      R"(response.custom_tool_call_input.done {"input":"*** Begin","item_id":"ctc_1","output_index":2,"sequence_number":14,"type":"response.custom_tool_call_input.done"})",
      R"(response.output_item.done {"item":{"call_id":"call_2","id":"ctc_1","input":"*** Begin","name":"patch","status":"completed","type":"custom_tool_call"},"output_index":2,"sequence_number":15,"type":"response.output_item.done"})",
  };
  ASSERT_GE(events.size(), 21u);
  // The message closes (5..7) before the first call.
  EXPECT_EQ(events[7].name, "response.output_item.done");
  const auto all = lines(events);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 8, all.begin() + 16), expected);
  EXPECT_EQ(events[19].data["item"], Json::parse(R"({"call_id":"call_3","id":"ctc_2","input":"not json","name":"run","namespace":"ns","status":"completed","type":"custom_tool_call"})"));
  EXPECT_EQ(events.back().name, "response.completed");
  const Json output = events.back().data["response"]["output"];
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0]["type"], "message");
  EXPECT_EQ(output[1], events[11].data["item"]);
  EXPECT_EQ(output[3]["call_id"], "call_3");
  EXPECT_EQ(events.back().data["response"]["status"], "completed");
}

TEST(ProxyResponsesWriter, ACallClosesAnOpenReasoningItem) {
  auto writer = test_writer();
  auto events = run(writer, {pieces::Thinking{"t"}, pieces::ToolCall{"f", "{}"}});
  EXPECT_EQ(events[5].name, "response.reasoning_text.done");
  EXPECT_EQ(events[8].name, "response.output_item.added");
  EXPECT_EQ(events[8].data["output_index"], 1);
  EXPECT_EQ(events[8].data["item"]["name"], "f");
  EXPECT_FALSE(events[8].data["item"].contains("namespace"));
}

TEST(ProxyResponsesWriter, CallTextsAreKeptRepairedOrLeftAsTheyCame) {
  struct Case {
    const char* arguments;
    const char* function_arguments;
    const char* custom_input;
  } cases[] = {
      {R"( {"b": 1,  "a":2} )", R"( {"b": 1,  "a":2} )", R"( {"b": 1,  "a":2} )"},
      {R"({"b": 1, "a": "x")", R"({"a":"x","b":1})", R"({"b": 1, "a": "x")"},
      {"42", "42", "42"},
      {R"("text")", R"("text")", R"("text")"},
      {R"({"input": "line\nnext"})", R"({"input": "line\nnext"})", "line\nnext"},
      {R"({"input": 5})", R"({"input": 5})", R"({"input": 5})"},
      {R"({"input": "cut")", R"({"input":"cut"})", "cut"},
      {R"({"input": "cu)", R"({"input": "cu)", R"({"input": "cu)"},
      {"<<<>>>", "<<<>>>", "<<<>>>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(function_call_arguments(c.arguments), c.function_arguments) << c.arguments;
    EXPECT_EQ(custom_tool_input(c.arguments), c.custom_input) << c.arguments;
  }
}

TEST(ProxyResponsesWriter, NewWriterTakesTheRequestsModelAndTables) {
  auto request = responses_request_to_chat(Json::parse(
      R"({"model":"qwen","input":"x","instructions":"i","tools":[{"type":"custom","name":"c"}]})"));
  ASSERT_TRUE(request);
  auto writer = responses_writer_new(*request);
  auto events = writer->start();
  const Json& response = events[0].data["response"];
  EXPECT_EQ(response["model"], "qwen");
  EXPECT_EQ(response["instructions"], "i");
  EXPECT_EQ(response["tools"], Json::parse(R"([{"type":"custom","name":"c"}])"));
  const std::string id = response["id"];
  EXPECT_EQ(id.size(), 5u + 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_GT(response["created_at"].get<std::uint64_t>(), 1700000000u);
  auto call = writer->piece(pieces::ToolCall{"c", R"({"input":"free"})"});
  EXPECT_EQ(call.back().data["item"]["type"], "custom_tool_call");
  EXPECT_EQ(call.back().data["item"]["input"], "free");
  EXPECT_NE(call.back().data["item"]["call_id"], writer->piece(pieces::ToolCall{"c", "x"}).back().data["item"]["call_id"]);
}

}  // namespace
}  // namespace tovrin::app::proxy
