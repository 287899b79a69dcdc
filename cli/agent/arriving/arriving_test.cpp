#include "cli/agent/arriving/arriving.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

ArrivingArgs fed_in_pieces(std::string_view text, std::size_t size) {
  ArrivingArgs a;
  for (std::size_t at = 0; at < text.size(); at += size) arriving_args_feed(a, text.substr(at, size));
  return a;
}

void expect_same(const ArrivingArgs& a, const ArrivingArgs& b) {
  EXPECT_EQ(json::Json(a.values), json::Json(b.values));
  ASSERT_EQ(a.last_long.has_value(), b.last_long.has_value());
  if (a.last_long) {
    EXPECT_EQ(a.last_long->head, b.last_long->head);
    EXPECT_EQ(a.last_long->tail, b.last_long->tail);
    EXPECT_EQ(a.last_long->lines, b.last_long->lines);
    EXPECT_EQ(a.last_long->chars, b.last_long->chars);
  }
  EXPECT_EQ(a.step, b.step);
}

TEST(Arriving, AnyPieceSizesGiveTheSameState) {
  const std::string text = R"({"path": "src/é.rs", "content": "a\nbé\n\u00e9\r\n", "n": 12, "x": {"y": "}"}, "b": true})";
  const ArrivingArgs whole = fed_in_pieces(text, text.size());
  for (std::size_t size : {1, 2, 3, 5, 7}) expect_same(whole, fed_in_pieces(text, size));
  EXPECT_EQ(whole.values.at("path"), "src/é.rs");
  EXPECT_EQ(whole.values.at("content"), "a\nbé\né\n");  // carriage returns are dropped
  EXPECT_EQ(whole.values.at("n"), 12);
  EXPECT_EQ(whole.values.at("b"), true);
  EXPECT_FALSE(whole.values.contains("x"));
  ASSERT_TRUE(whole.last_long);
  EXPECT_EQ(whole.last_long->lines, 3u);
  EXPECT_EQ(whole.last_long->chars, 7u);  // the carriage return is not counted
  EXPECT_TRUE(whole.last_long->ends_with_newline);
  EXPECT_FALSE(whole.last_long->cut);
  EXPECT_EQ(whole.step, ArrivingArgs::Step::finished);
}

TEST(Arriving, ALongValueKeepsItsTailAndCounts) {
  ArrivingArgs a;
  arriving_args_feed(a, R"({"content":")");
  for (int i = 0; i < 20000; ++i) arriving_args_feed(a, i == 19999 ? "z" : "a");
  ASSERT_TRUE(a.current);
  EXPECT_EQ(a.current->chars, 20000u);
  EXPECT_FALSE(a.current->head);
  EXPECT_EQ(a.current->shown_lines(), 1u);
  arriving_args_feed(a, "\"}");
  EXPECT_FALSE(a.values.contains("content"));
  ASSERT_TRUE(a.last_long);
  EXPECT_TRUE(a.last_long->cut);
  EXPECT_LE(a.last_long->tail.size(), kArrivingTailBytes);
  EXPECT_EQ(a.last_long->tail.back(), 'z');
  EXPECT_EQ(a.pieces, 20002u);
}

TEST(Arriving, AShortValueAfterALongOneLeavesTheLongOneShown) {
  struct Case {
    std::string text, long_key;
    std::uint64_t lines, chars;
  };
  const std::string wide(1500, 'w');
  const std::vector<Case> cases = {
      {R"({"content": "a\nb\n", "path": "x.txt"})", "content", 2, 4},
      {R"({"content": ")" + wide + R"(", "mode": "x"})", "content", 0, 1500},
  };
  for (const Case& c : cases) {
    const ArrivingArgs a = fed_in_pieces(c.text, 3);
    ASSERT_TRUE(a.last_long) << c.text;
    EXPECT_EQ(a.last_long->key, c.long_key) << c.text;
    EXPECT_EQ(a.last_long->lines, c.lines) << c.text;
    const std::optional<ArrivingValue> shown = arriving_value(a, c.long_key);
    ASSERT_TRUE(shown) << c.text;
    EXPECT_EQ(shown->chars, c.chars) << c.text;
  }
  // Short one-line values alone leave nothing long behind.
  EXPECT_FALSE(fed_in_pieces(R"({"path": "x.txt", "mode": "y"})", 2).last_long);
}

TEST(Arriving, EscapesKeysScalarsAndWhatIsNoObject) {
  struct Case {
    std::string text, key;
    std::optional<json::Json> want;  // none: the key is not kept
  };
  const std::string long_key(300, 'k');
  const std::vector<Case> cases = {
      {R"({"a": "\u00e9"})", "a", "é"},
      {R"({"a": "\ud83d\ude00"})", "a", "\U0001F600"},
      {R"({"a": "\ude00"})", "a", "\uFFFD"},
      {R"({"a": "\u00zx"})", "a", "\uFFFDx"},
      {R"({"a": "\ud83d\uzz\ude00"})", "a", "\uFFFDz\U0001F600"},
      {R"({"a": "x\b\fy\/"})", "a", "xy/"},
      {R"({"a": [1, {"b": "]"}], "c": -2.5})", "c", -2.5},
      {"{\"" + long_key + "\": 1}", long_key.substr(0, 200), 1},
      {"{\"a\": " + std::string(70, '7') + "}", "a", json::parse_or_none(std::string(64, '7'))},
      {"{\"a\": tru" + std::string(70, 'e') + "}", "a", std::nullopt},
      {R"({"a": null, "b": nope})", "a", nullptr},
      {R"({"a": null, "b": nope})", "b", std::nullopt},
  };
  for (const Case& c : cases) {
    const ArrivingArgs a = fed_in_pieces(c.text, 1);
    if (!c.want) {
      EXPECT_FALSE(a.values.contains(c.key)) << c.text;
      continue;
    }
    ASSERT_TRUE(a.values.contains(c.key)) << c.text;
    EXPECT_EQ(a.values.at(c.key), *c.want) << c.text;
  }
  const ArrivingArgs array = fed_in_pieces(R"(["a", {"b": 1}])", 1);
  EXPECT_TRUE(array.values.empty());
  EXPECT_EQ(array.step, ArrivingArgs::Step::finished);
}

TEST(Arriving, ReadersSeeTheValueBeingWritten) {
  ArrivingArgs a;
  arriving_args_feed(a, R"({"path":"big.txt","content":"a\nb\nc)");
  ASSERT_EQ(arriving_text(a, "path"), "big.txt");
  auto content = arriving_value(a, "content");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->shown_lines(), 3u);
  EXPECT_EQ(arriving_object(a), (json::Json{{"path", "big.txt"}, {"content", "a\nb\nc"}}));
}

}  // namespace
}  // namespace tovrin::agent
