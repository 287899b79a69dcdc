#include "base/jsonrpc/message.hpp"

#include <gtest/gtest.h>

namespace tovrin::jsonrpc {
namespace {

TEST(JsonRpcMessage, ReadsEachKindAndRefusesWhatIsNotAMessage) {
  struct Case {
    std::string text;
    std::optional<Message::Kind> kind;  // none: refused
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Message::Kind::request, ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"x","params":[1]})", Message::Kind::request, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::notification, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"n"})", Message::Kind::notification, ""},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", Message::Kind::result, ""},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})", Message::Kind::error, ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})", Message::Kind::error, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", std::nullopt, "batch"},
      {R"({"jsonrpc":"1.0","id":1,"method":"x"})", std::nullopt, "2.0"},
      {R"({"id":1,"method":"x"})", std::nullopt, "2.0"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", std::nullopt, "id"},
      {R"({"jsonrpc":"2.0","id":{},"result":1})", std::nullopt, "id"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", std::nullopt, "method"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":"p"})", std::nullopt, "params"},
      {R"({"jsonrpc":"2.0","result":1})", std::nullopt, "without an id"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", std::nullopt, "code"},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt, "neither"},
      {R"({"jsonrpc":"2.0","id":1,)", std::nullopt, "invalid JSON"},
  };
  for (const Case& c : cases) {
    Result<Message> m = message_read(c.text);
    if (c.kind) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().text();
      EXPECT_EQ(m->kind, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_NE(m.error().text().find(c.error_part), std::string::npos) << c.text << ": " << m.error().text();
    }
  }
}

TEST(JsonRpcMessage, DeeplyNestedParamsAreRefusedNotRecursedInto) {
  std::string deep = R"({"jsonrpc":"2.0","method":"x","params":)";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(message_read(deep).has_value());
}

TEST(JsonRpcMessage, WritesReadBackAsTheSameMessage) {
  Result<Message> r = message_read(request_text(Json(3), "tools/call", Json{{"name", "echo"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, Json(3));
  EXPECT_EQ(r->method, "tools/call");
  EXPECT_EQ(r->params, (Json{{"name", "echo"}}));
  EXPECT_EQ(request_text(Json(1), "ping", Json()), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(error_text(Json("q"), kMethodNotFound, "no"),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"no"}})");
  Result<Message> e = message_read(error_text(Json(9), -1, "bad \xff"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->error.message, "bad \xEF\xBF\xBD");
}

TEST(JsonRpcFrames, LinesAcrossPiecesAndTheLimit) {
  LineFrames f(16);
  auto a = f.feed("{\"a\":1}\r\n\n{\"b\"");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (std::vector<std::string>{"{\"a\":1}"}));
  auto b = f.feed(":2}\n{\"c\":3}");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (std::vector<std::string>{"{\"b\":2}"}));
  EXPECT_EQ(f.finish(), std::optional<std::string>("{\"c\":3}"));
  EXPECT_EQ(f.finish(), std::nullopt);
  // A line that grows past the limit is refused before it ends.
  LineFrames small(8);
  EXPECT_TRUE(small.feed("12345678\n").has_value());
  EXPECT_FALSE(small.feed("1234").has_value() && small.feed("56789").has_value());
}

TEST(JsonRpcFrames, AServerSkipsALongLineToItsEndAndGoesOn) {
  LineFrames f(8, true);
  // The long line spans three pieces; the lines around it come through in order.
  auto a = f.feed("{\"a\":1}\n123456789");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (std::vector<std::string>{"{\"a\":1}", ""}));
  auto b = f.feed("0123456789");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->empty());
  auto c = f.feed("xyz\n{\"b\":2}\n123456789\n{\"c\":3}\n");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (std::vector<std::string>{"{\"b\":2}", "", "{\"c\":3}"}));
  // A line of exactly the limit is still a message.
  auto d = f.feed("12345678\n");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (std::vector<std::string>{"12345678"}));
  EXPECT_EQ(f.finish(), std::nullopt);
}

TEST(JsonRpcMessage, AnErrorWithItsData) {
  RpcError e{-32022, "Unsupported protocol version", Json{{"requested", "1999-01-01"}}};
  EXPECT_EQ(error_text(Json(3), e),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01"}}})");
  EXPECT_EQ(error_text(Json(), RpcError{-32700, "Parse error", std::nullopt}),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

TEST(JsonRpcFrames, ContentLengthBodiesAndBadHeaders) {
  ContentLengthFrames f(100);
  const std::string two = content_length_frame("{\"a\":1}") + content_length_frame("[]");
  auto got = f.feed(two.substr(0, 10));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  got = f.feed(two.substr(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"{\"a\":1}", "[]"}));
  struct Bad {
    std::string bytes;
    std::string words;
  };
  for (const Bad& b : std::vector<Bad>{{"Content-Type: x\r\n\r\n{}", "without a Content-Length"},
                                       {"Content-Length: ten\r\n\r\n", "isn't a number"},
                                       {"Content-Length: 101\r\n\r\n", "longer than 100"},
                                       {"nonsense\r\n\r\n", "without a colon"}}) {
    ContentLengthFrames g(100);
    auto r = g.feed(b.bytes);
    ASSERT_FALSE(r.has_value()) << b.bytes;
    EXPECT_NE(r.error().text().find(b.words), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace tovrin::jsonrpc
