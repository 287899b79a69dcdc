#include "cli/app/proxy/messages/writer.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

// Replaces an id made by the writer by its prefix and "ID", after checking its form.
void normalise_id(Json& object, const std::string& prefix) {
  if (!object.is_object() || !object.contains("id")) return;
  const std::string id = object["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex(prefix + "[0-9a-f]{24}"))) << id;
  object["id"] = prefix + "ID";
}

// Each event as "name JSON", one a line, ids normalised; checks "type" equals the name.
std::string render(std::vector<SseEvent> events) {
  std::string out;
  for (auto& e : events) {
    EXPECT_EQ(e.data["type"], e.name);
    if (e.data.contains("message")) normalise_id(e.data["message"], "msg_");
    if (e.data.contains("content_block")) normalise_id(e.data["content_block"], "toolu_");
    out += e.name + " " + tovrin::json::dump_compact(e.data) + "\n";
  }
  return out;
}

// Every piece given in order, then finish; all events rendered.
std::string stream_of(MessagesWriter& writer, const std::vector<AnswerPiece>& pieces) {
  std::vector<SseEvent> all = writer.start();
  for (const auto& p : pieces) {
    auto events = writer.piece(p);
    all.insert(all.end(), events.begin(), events.end());
  }
  auto end = writer.finish();
  all.insert(all.end(), end.begin(), end.end());
  return render(std::move(all));
}

const Json kChat = {{"model", "qwen3"}, {"messages", Json::array()}};
constexpr const char* kOpening =
    R"(message_start {"message":{"content":[],"id":"msg_ID","model":"qwen3","role":"assistant","stop_reason":null,)"
    R"("stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
    R"("input_tokens":0,"output_tokens":0}},"type":"message_start"})"
    "\n"
    R"(ping {"type":"ping"})"
    "\n";
constexpr const char* kZeroUsage =
    R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})";

TEST(MessagesWriter, TextThinkingAndToolCallsStreamAsBlocks) {
  MessagesWriter writer(kChat);
  const std::string events = stream_of(
      writer, {pieces::Thinking{"hm"}, pieces::Thinking{""}, pieces::Text{"Hel"}, pieces::Text{"lo"},
               pieces::ToolCall{"read", R"({"path":"a.txt","limit":5})"}, pieces::ToolCall{"ls", "not json at all"},
               pieces::Finish{"tool_calls"},
               pieces::Usage{.prompt_tokens = 100, .cached_tokens = 30, .completion_tokens = 7, .reasoning_tokens = 2}});
  const std::string expected =
      std::string(kOpening) +
      R"(content_block_start {"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"}
content_block_delta {"delta":{"thinking":"hm","type":"thinking_delta"},"index":0,"type":"content_block_delta"}
content_block_delta {"delta":{"thinking":"","type":"thinking_delta"},"index":0,"type":"content_block_delta"}
content_block_stop {"index":0,"type":"content_block_stop"}
content_block_start {"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"}
content_block_delta {"delta":{"text":"Hel","type":"text_delta"},"index":1,"type":"content_block_delta"}
content_block_delta {"delta":{"text":"lo","type":"text_delta"},"index":1,"type":"content_block_delta"}
content_block_stop {"index":1,"type":"content_block_stop"}
content_block_start {"content_block":{"id":"toolu_ID","input":{},"name":"read","type":"tool_use"},"index":2,"type":"content_block_start"}
content_block_delta {"delta":{"partial_json":"{\"limit\":5,\"path\":\"a.txt\"}","type":"input_json_delta"},"index":2,"type":"content_block_delta"}
content_block_stop {"index":2,"type":"content_block_stop"}
content_block_start {"content_block":{"id":"toolu_ID","input":{},"name":"ls","type":"tool_use"},"index":3,"type":"content_block_start"}
content_block_delta {"delta":{"partial_json":"{}","type":"input_json_delta"},"index":3,"type":"content_block_delta"}
content_block_stop {"index":3,"type":"content_block_stop"}
message_delta {"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":7}}
message_stop {"type":"message_stop"}
)";
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(writer.is_done());

  auto whole = writer.whole_body();
  ASSERT_TRUE(whole);
  Json body = *whole;
  normalise_id(body, "msg_");
  for (auto& block : body["content"]) normalise_id(block, "toolu_");
  EXPECT_EQ(tovrin::json::dump_compact(body),
            R"({"content":[{"signature":"","thinking":"hm","type":"thinking"},{"text":"Hello","type":"text"},)"
            R"({"id":"toolu_ID","input":{"limit":5,"path":"a.txt"},"name":"read","type":"tool_use"},)"
            R"({"id":"toolu_ID","input":{},"name":"ls","type":"tool_use"}],"id":"msg_ID","model":"qwen3",)"
            R"("role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":7}})");
  // The stream's ids are the message's own and fresh for each call.
  EXPECT_EQ(writer.start()[0].data["message"]["id"], whole->at("id"));
  EXPECT_NE(whole->at("content")[2]["id"], whole->at("content")[3]["id"]);
}

TEST(MessagesWriter, AnEmptyAnswerStillOpensAndCloses) {
  MessagesWriter writer(Json{{"model", 5}});
  std::string expected = std::string(kOpening) + R"(message_delta {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)" +
                         kZeroUsage + "}\nmessage_stop {\"type\":\"message_stop\"}\n";
  expected.replace(expected.find("\"qwen3\""), 7, "\"\"");
  EXPECT_EQ(stream_of(writer, {}), expected);
  EXPECT_EQ(writer.whole_body()->at("content"), Json::array());
  EXPECT_EQ(render(writer.keep_alive()), "ping {\"type\":\"ping\"}\n");
  EXPECT_TRUE(writer.finish().empty());
}

TEST(MessagesWriter, TextAfterToolCallAndKindChangesOpenNewBlocks) {
  MessagesWriter writer(kChat);
  stream_of(writer, {pieces::Text{"a"}, pieces::Thinking{"b"}, pieces::Text{"c"}, pieces::ToolCall{"t", ""},
                     pieces::Text{"d"}});
  Json content = writer.whole_body()->at("content");
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0], (Json{{"text", "a"}, {"type", "text"}}));
  EXPECT_EQ(content[1]["thinking"], "b");
  EXPECT_EQ(content[2]["text"], "c");
  EXPECT_EQ(content[3]["input"], Json::object());
  EXPECT_EQ(content[4]["text"], "d");
}

TEST(MessagesWriter, StopReasons) {
  struct Case {
    std::vector<AnswerPiece> pieces;
    const char* stop;
  } cases[] = {
      {{pieces::Text{"x"}, pieces::Finish{"length"}}, "max_tokens"},
      {{pieces::Finish{"content_filter"}}, "refusal"},
      {{pieces::Text{"x"}, pieces::Finish{"tool_calls"}}, "end_turn"},
      {{pieces::ToolCall{"t", "{}"}, pieces::Finish{"stop"}}, "tool_use"},
      {{pieces::ToolCall{"t", "{}"}, pieces::Finish{"length"}}, "max_tokens"},
      {{pieces::Finish{"length"}, pieces::Finish{"stop"}}, "end_turn"},
      {{pieces::Text{"x"}}, "end_turn"},
  };
  for (const auto& c : cases) {
    MessagesWriter writer(kChat);
    stream_of(writer, c.pieces);
    EXPECT_EQ(writer.whole_body()->at("stop_reason"), c.stop) << c.stop;
  }
}

TEST(MessagesWriter, UsageCountsUntilFinish) {
  MessagesWriter writer(kChat);
  writer.piece(pieces::Usage{.prompt_tokens = 1, .cached_tokens = 0, .completion_tokens = 1});
  writer.piece(pieces::Finish{"stop"});
  writer.piece(pieces::Usage{.prompt_tokens = 9, .cached_tokens = 9, .completion_tokens = 4});
  auto end = writer.finish();
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].data["usage"], (Json{{"cache_creation_input_tokens", 0},
                                        {"cache_read_input_tokens", 9},
                                        {"input_tokens", 0},
                                        {"output_tokens", 4}}));
  EXPECT_TRUE(writer.piece(pieces::Usage{.prompt_tokens = 50}).empty());
  EXPECT_EQ(writer.whole_body()->at("usage")["input_tokens"], 0);
}

TEST(MessagesWriter, AFailureEndsTheStreamAndIsTheWholeAnswer) {
  MessagesWriter writer(kChat);
  writer.start();
  writer.piece(pieces::Text{"partial"});
  EXPECT_EQ(render(writer.piece(pieces::Error{std::nullopt, "the computer answering went away"})),
            R"(error {"error":{"message":"the computer answering went away","type":"api_error"},"type":"error"})"
            "\n");
  EXPECT_TRUE(writer.is_done());
  EXPECT_TRUE(writer.piece(pieces::Text{"more"}).empty());
  EXPECT_TRUE(writer.finish().empty());
  EXPECT_TRUE(writer.fail("again", std::nullopt).empty());
  EXPECT_EQ(render(writer.keep_alive()), "ping {\"type\":\"ping\"}\n");
  EXPECT_EQ(writer.whole_body(), std::unexpected(WholeError{"the computer answering went away", std::nullopt}));

  struct Case {
    const char* message;
    std::optional<std::string> code;
    const char* type;
    const char* shown;
  } cases[] = {
      {"out of credits", "budget", "billing_error",
       "the credits for this request ran out partway through the answer: --budget gives each request more"},
      {"This model's maximum context length is 8192", std::nullopt, "invalid_request_error",
       "prompt is too long: This model's maximum context length is 8192"},
      {"no money", "insufficient_quota", "api_error", "no money"},
  };
  for (const auto& c : cases) {
    MessagesWriter failing(kChat);
    failing.piece(pieces::Text{"x"});
    auto events = failing.fail(c.message, c.code);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["error"], (Json{{"message", c.shown}, {"type", c.type}}));
    EXPECT_EQ(failing.whole_body(), std::unexpected(WholeError{c.shown, c.code}));
  }
}

TEST(MessagesWriter, MadeForTheRequestAsAnAnswerWriter) {
  std::unique_ptr<AnswerWriter> writer = messages_writer_new(kChat);
  EXPECT_EQ(writer->start()[0].data["message"]["model"], "qwen3");
  EXPECT_FALSE(writer->is_done());
}

}  // namespace
}  // namespace tovrin::app::proxy
