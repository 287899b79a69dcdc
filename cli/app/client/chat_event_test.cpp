// The in-place event reader against the full parse: every event it reads gives
// the values the parsed document gives, and every event it can't be sure of
// (broken JSON, repeated keys, tool calls, numbers the parse turns into
// floating point) is left to the parse.
#include "cli/app/client/chat_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"

namespace tovrin::app {
namespace {

using tovrin::json::Json;

std::optional<std::uint64_t> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

const Json* at(const Json& v, std::initializer_list<const char*> keys) {
  const Json* p = &v;
  for (const char* k : keys) {
    if (!p->is_object() || !p->contains(k)) return nullptr;
    p = &(*p)[k];
  }
  return p;
}

// The event as the parsed document says it.
ChatEvent from_document(const Json& doc) {
  ChatEvent e;
  auto string_at = [](const Json* v, bool& is, std::string& out) {
    if (v && v->is_string()) {
      is = true;
      out = v->get<std::string>();
    }
  };
  string_at(at(doc, {"error", "message"}), e.error_message, e.error_words);
  e.cached = whole(at(doc, {"usage", "prompt_tokens_details", "cached_tokens"}));
  if (const Json* u = at(doc, {"usage"}); u && u->is_object()) {
    e.usage_object = true;
    e.prompt_tokens = whole(at(*u, {"prompt_tokens"}));
    e.completion_tokens = whole(at(*u, {"completion_tokens"}));
    e.reasoning_tokens = whole(at(*u, {"completion_tokens_details", "reasoning_tokens"}));
  }
  const Json* c = at(doc, {"choices"});
  if (!c || !c->is_array() || c->empty() || !(*c)[0].is_object()) return e;
  const Json& choice = (*c)[0];
  e.choice_object = true;
  string_at(at(choice, {"finish_reason"}), e.finish, e.finish_reason);
  const Json* d = at(choice, {"delta"});
  if (!d || !d->is_object()) return e;
  e.delta_object = true;
  string_at(at(*d, {"content"}), e.content, e.content_text);
  string_at(at(*d, {"reasoning_content"}), e.reasoning_content, e.reasoning_content_text);
  string_at(at(*d, {"reasoning"}), e.reasoning, e.reasoning_text);
  return e;
}

void expect_same(const ChatEvent& got, const ChatEvent& want) {
  EXPECT_EQ(got.error_message, want.error_message);
  EXPECT_EQ(got.error_words, want.error_words);
  EXPECT_EQ(got.cached, want.cached);
  EXPECT_EQ(got.usage_object, want.usage_object);
  EXPECT_EQ(got.prompt_tokens, want.prompt_tokens);
  EXPECT_EQ(got.completion_tokens, want.completion_tokens);
  EXPECT_EQ(got.reasoning_tokens, want.reasoning_tokens);
  EXPECT_EQ(got.choice_object, want.choice_object);
  EXPECT_EQ(got.finish, want.finish);
  EXPECT_EQ(got.finish_reason, want.finish_reason);
  EXPECT_EQ(got.delta_object, want.delta_object);
  EXPECT_EQ(got.content, want.content);
  EXPECT_EQ(got.content_text, want.content_text);
  EXPECT_EQ(got.reasoning_content, want.reasoning_content);
  EXPECT_EQ(got.reasoning_content_text, want.reasoning_content_text);
  EXPECT_EQ(got.reasoning, want.reasoning);
  EXPECT_EQ(got.reasoning_text, want.reasoning_text);
}

TEST(ChatEventRead, WhatItReadsIsWhatTheParsedDocumentSays) {
  std::vector<std::string> events = {
      R"({"id":"c1","object":"chat.completion.chunk","created":0,"model":"m","choices":[{"index":0,"delta":{"content":"Line 1\nof it"},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
      R"( { "choices" : [ { "delta" : { "content" : "a \"quoted\" \\ back\/slash \b\f\r\t" } } ] } )",
      R"({"choices":[{"delta":{"content":"\u00e9\u4e2d\ud83d\ude00 and \u0000 nul"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw \xc3\xa9 bytes\"}}]}",
      R"({"choices":[{"delta":{"reasoning_content":"think","reasoning":"more"},"finish_reason":"length"}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})",
      R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-0,"prompt_tokens_details":{"cached_tokens":7},"completion_tokens_details":{"reasoning_tokens":3}}})",
      R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":-3,"prompt_tokens_details":{"cached_tokens":1.5}}})",
      R"({"usage":{"prompt_tokens":"10","completion_tokens":true,"prompt_tokens_details":[7]}})",
      R"({"usage":null,"choices":null})",
      R"({"choices":["not an object",{"delta":{"content":"second choice"}}]})",
      R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":"text","finish_reason":7}]})",
      R"({"choices":[{"delta":{"content":null,"reasoning":["x"]}}]})",
      R"({"error":{"message":"model overloaded","code":503}})",
      R"({"error":{"message":{"nested":true}},"choices":[{"delta":{"content":"still read"}}]})",
      R"({"error":"plain words","choices":[{"delta":{"content":"x"}}]})",
      R"({"x":{"deep":[[[[{"a":[1,2.5,-3,0.25,true,false,null,"s"]}]]]]},"choices":[{"delta":{"content":"y"}}]})",
      R"({"a":{"b":1},"c":{"b":2},"choices":[{"delta":{"content":"same key in two objects"}}]})",
      // Keys alike in length or in their start are not repeats.
      R"({"ab":1,"ba":2,"aa":3,"":4,"choices":[{"delta":{"content_x":"no","content":"yes","conten":"no"}}]})",
      R"({"choices":[{"delta":{"c":"no","content":"the last of many keys"}}],"usage":{"prompt_tokens":1,"prompt_token":2}})",
      R"({})",
  };
  // As many keys as the reader keeps track of, the last one its own.
  std::string many = "{";
  for (int i = 0; i < 31; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  events.push_back(many + R"("choices":[{"delta":{"content":"the 32nd key"}}]})");
  // A string's plain run is looked through eight bytes at a time: an escape, a
  // quote or a multi-byte character at every place in and across those blocks.
  for (std::size_t n = 0; n < 20; ++n) {
    const std::string lead(n, 'a');
    events.push_back(R"({"choices":[{"delta":{"content":")" + lead + R"(\"x\\y"}}]})");
    events.push_back(R"({"choices":[{"delta":{"content":")" + lead + "\\u00e9\xc3\xa9\x7f~\"}}]}");
    events.push_back("{\"" + lead + "\":1,\"choices\":[{\"delta\":{\"content\":\"" + lead + "\"}}]}");
  }
  for (const std::string& text : events) {
    SCOPED_TRACE(text);
    auto doc = json::parse_strict(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ChatEvent got;
    ASSERT_TRUE(chat_event_read(text, got)) << "an event the reader can read was left to the parse";
    expect_same(got, from_document(*doc));
  }
}

// One reader's events in a row, as a stream gives them: an event whose bytes
// around its content are the last one's has only its text read, and every
// other still says what its parsed document says.
TEST(ChatEventRead, EventsInARowSayWhatEachOneSays) {
  const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":0,"model":"m","choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("},"finish_reason":null}]})";
  const std::vector<std::string> events = {
      head + "Line 1" + tail,
      head + "" + tail,
      head + R"(a \"quoted\" \\ \u00e9\ud83d\ude00 word)" + tail,
      head + "\xc3\xa9 raw" + tail,
      // The same start, another end: the finish, a key after, spaces after.
      head + "stop" + R"("},"finish_reason":"stop"}]})",
      head + "x" + tail + " ",
      head + "again" + tail,
      head + "y" + R"(","reasoning":"r"},"finish_reason":null}]})",
      // A text that ends where the last one's did not, with more after it.
      head + R"(a","role":"assistant)" + tail,
      head + R"(a"},"finish_reason":"length"}]})",
      head + "back" + tail,
      // Another start: the id, a key before, the usage, no content at all.
      R"({"id":"c2","object":"chat.completion.chunk","created":0,"model":"m","choices":[{"index":0,"delta":{"content":"z"},"finish_reason":null}]})",
      R"({"usage":{"prompt_tokens":3},"choices":[{"delta":{"content":"z"}}]})",
      R"({"usage":{"prompt_tokens":3},"choices":[{"delta":{"content":"w"}}]})",
      R"({"usage":{"prompt_tokens":4},"choices":[{"delta":{"content":"w"}}]})",
      R"({"usage":{"prompt_tokens":4},"choices":[{"delta":{"reasoning":"w"}}]})",
      R"({"choices":[{"delta":{"role":"assistant"}}]})",
      head + "last" + tail,
  };
  ChatEvent got;
  for (const std::string& text : events) {
    SCOPED_TRACE(text);
    auto doc = json::parse_strict(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ASSERT_TRUE(chat_event_read(text, got));
    expect_same(got, from_document(*doc));
  }
  // Left to the parse after an event it read, and read again after that.
  for (const std::string& text : {head + "bad \x01 control" + tail, head + R"(a","content":"b)" + tail,
                                  head + R"(bad \x escape)" + tail, head + "cut"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(chat_event_read(head + "fine" + tail, got));
    EXPECT_EQ(got.content_text, "fine");
    EXPECT_FALSE(chat_event_read(text, got));
    ASSERT_TRUE(chat_event_read(head + "fine again" + tail, got));
    EXPECT_EQ(got.content_text, "fine again");
  }
}

TEST(ChatEventRead, WhatItCantBeSureOfIsLeftToTheParse) {
  std::vector<std::string> events = {
      // Not JSON, or not all of it.
      R"({"choices":[{"delta":{"content":"cut)",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"x"}},]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":"bad \x escape"})",
      R"({"a":"\u12"})",
      R"({"a":"lone \udc00 half"})",
      R"({"a":"\ud800 without its other half"})",
      "{\"a\":\"a raw\tcontrol\"}",
      R"({'a':1})",
      R"({"a" 1})",
      // JSON, but the parse must say what it is.
      R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})",
      R"({"choices":[{"delta":{"content":"x","content":"y"}}]})",
      R"({"ab":1,"ba":2,"ab":3,"choices":[{"delta":{"content":"a repeat behind a key of its length"}}]})",
      R"({"":1,"choices":[{"delta":{"content":"two empty keys"}}],"":2})",
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":null,"index":0,"finish_reason":"stop"}]})",
      R"({"choi\u0063es":[{"delta":{"content":"an escaped key"}}]})",
      R"({"usage":{"prompt_tokens":1e3}})",
      R"({"x":1E400,"choices":[{"delta":{"content":"a number too big for a double"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"read","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":null}}]})",
      R"(["an array"])",
      R"("a string")",
      "\xef\xbb\xbf{\"choices\":[]}",
      std::string(100, '[') + std::string(100, ']'),
      "{\"a\":" + std::string(80, '[') + std::string(80, ']') + "}",
  };
  // One key more than the reader keeps track of, and a repeat at the last one it keeps.
  std::string many = "{";
  for (int i = 0; i < 32; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  events.push_back(many + R"("choices":[{"delta":{"content":"the 33rd key"}}]})");
  std::string repeat = "{";
  for (int i = 0; i < 31; ++i) repeat += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  events.push_back(repeat + R"("k30":0})");
  // A raw control byte at every place of a key's or a value's run.
  for (std::size_t n = 0; n < 20; ++n)
    for (const char control : {'\x01', '\n', '\x1f'}) {
      const std::string run = std::string(n, 'a') + control + "bc";
      events.push_back(R"({"choices":[{"delta":{"content":")" + run + R"("}}]})");
      events.push_back("{\"" + run + "\":1}");
    }
  for (const std::string& text : events) {
    SCOPED_TRACE(text);
    ChatEvent got;
    EXPECT_FALSE(chat_event_read(text, got));
  }
}

}  // namespace
}  // namespace tovrin::app
