#include "cli/agent/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin::agent {
namespace {

// The incremental check must agree with a whole-text JSON reader on every
// prefix of every text, however the text is cut into pieces.
TEST(CallArguments, AgreesWithAWholeReaderOnEveryPrefix) {
  const std::vector<std::string> texts = {
      R"({"path": "a/b.txt", "lines": [1, 2.5, -3e+2, 0, -0.0, 1E9], "ok": true, "no": false, "x": null})",
      R"( {"s": "q\"uote\\ \/ \b\f\n\r\t \u00e9 \uD83D\uDE00", "nested": {"a": [[], {}, [{}]]}} )",
      R"([1,2,3])",
      "  123  ",
      "\"just a string\"",
      "-",
      "01",
      "1.",
      "1e",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "tru",
      "truex",
      "{\"a\":1}}",
      "{\"a\":1} x",
      "\"bad \\x escape\"",
      "\"\\u12G4\"",
      "[}",
      "\"ctl \x01 char\"",
  };
  for (const auto& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string prefix = text.substr(0, cut);
      const bool want = nlohmann::json::accept(prefix);
      CallArguments whole(prefix);
      EXPECT_EQ(whole.complete_json(), want) << "prefix [" << prefix << "]";
      // The same prefix fed one byte at a time.
      CallArguments bytes;
      for (char c : prefix) bytes.append(std::string_view(&c, 1));
      EXPECT_EQ(bytes.complete_json(), want) << "bytewise [" << prefix << "]";
      EXPECT_EQ(bytes.text(), prefix);
    }
  }
}

TEST(CallArguments, KnowsAnObjectFromOtherValuesAndStartsAfreshOnAssign) {
  CallArguments a(R"({"a": 1})");
  EXPECT_TRUE(a.complete_object());
  a.assign("[1]");
  EXPECT_TRUE(a.complete_json());
  EXPECT_FALSE(a.complete_object());
  a.assign("");
  EXPECT_FALSE(a.complete_json());
  a.assign(" {} ");
  EXPECT_TRUE(a.complete_object());
  // Nesting deeper than the strict reader allows is not complete JSON.
  CallArguments deep(std::string(600, '[') + std::string(600, ']'));
  EXPECT_FALSE(deep.complete_json());
}

// Every body below is fed cut at every position (two chunks) and byte by byte;
// the lines must come out the same.
TEST(BodyLines, SameLinesHoweverTheBodyIsCut) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"data: a\n\ndata: b\n", {"data: a", "", "data: b"}},
      {"data: a\r\n\r\ndata:b\r\n", {"data: a", "", "data:b"}},
      {"data: last without newline", {"data: last without newline"}},
      {"one\ntwo", {"one", "two"}},
      {"\n\n", {"", ""}},
      {"", {}},
      {"x\r", {"x"}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      BodyLines reader;
      std::vector<std::string> got;
      auto take = [&](std::string_view l) { got.emplace_back(l); };
      reader.feed(std::string_view(c.body).substr(0, cut), take);
      reader.feed("", take);  // a silent gap
      reader.feed(std::string_view(c.body).substr(cut), take);
      reader.finish(take);
      EXPECT_EQ(got, c.lines) << "cut at " << cut << " of [" << c.body << "]";
    }
    BodyLines reader;
    std::vector<std::string> got;
    auto take = [&](std::string_view l) { got.emplace_back(l); };
    for (char ch : c.body) reader.feed(std::string_view(&ch, 1), take);
    reader.finish(take);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ChatContentText, JoinsTextPartsAndIgnoresTheRest) {
  EXPECT_EQ(chat_content_text("plain"), "plain");
  EXPECT_EQ(chat_content_text(nlohmann::json::parse(
                R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"text":"b"},{"text":5}])")),
            "a\nb");
  EXPECT_EQ(chat_content_text(nullptr), "");
  EXPECT_EQ(chat_content_text(42), "");
}

TEST(StepUsageJson, WritesEntrySpeciesAndPricesAlwaysAndLeavesTheOtherAbsentOptionalsOut) {
  // As a record line holds it: its keys in ascending order.
  StepUsage u;
  u.read = 10;
  u.place = "OpenAI";
  EXPECT_EQ(to_json_value(u).dump(),
            R"({"entry":null,"fee":0,"micro_credits":0,"place":"OpenAI","prices":null,"read":10,"species":null,)"
            R"("thinking":0,"written":0})");
  u.prices = std::pair<std::uint64_t, std::uint64_t>{300, 1200};
  u.moved = Moved{.from = "a", .to = "b", .gap_ms = 5, .continued = false};
  u.micro_usd = 7;
  u.cached = 0;
  u.cache_written = 0;
  EXPECT_EQ(to_json_value(u).dump(),
            R"({"cache_written":0,"cached":0,"entry":null,"fee":0,"micro_credits":0,"micro_usd":7,)"
            R"("moved":{"continued":false,"from":"a","gap_ms":5,"to":"b"},"place":"OpenAI","prices":[300,1200],)"
            R"("read":10,"species":null,"thinking":0,"written":0})");
  // A tool call's arguments are kept as the model wrote them, valid JSON or not.
  const std::vector<ToolCall> calls = {{"c1", "read", ""}, {"c2", "edit", "{\"path\": "}};
  EXPECT_EQ(to_json_value(calls).dump(),
            R"([{"arguments":"","id":"c1","name":"read"},{"arguments":"{\"path\": ","id":"c2","name":"edit"}])");
}

}  // namespace
}  // namespace tovrin::agent
