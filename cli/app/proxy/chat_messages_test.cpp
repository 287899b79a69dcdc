#include "cli/app/proxy/chat_messages.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using nlohmann::json;

TEST(ChatMessages, PartsToContentJoinsOnlyAllTextLists) {
  EXPECT_EQ(parts_to_content(json::array()), json(""));
  EXPECT_EQ(parts_to_content(json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":7}])")), json("a\n"));
  const json mixed = json::parse(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:x"}}])");
  EXPECT_EQ(parts_to_content(mixed), mixed);
}

TEST(ChatMessages, SystemTextGoesWhereThePlacesReadIt) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {R"([])", R"([{"content":"rules","role":"system"}])"},
      {R"([{"role":"user","content":"hi"}])", R"([{"content":"hi\n\nrules","role":"user"}])"},
      {R"([{"role":"system","content":[{"type":"text","text":"a"}]}])",
       R"([{"content":[{"text":"a","type":"text"},{"text":"rules","type":"text"}],"role":"system"}])"},
      {R"([{"role":"user","content":null}])", R"([{"content":"rules","role":"user"}])"},
      {R"([{"role":"tool","tool_call_id":"c","content":"x"}])",
       R"([{"content":"x","role":"tool","tool_call_id":"c"},{"content":"rules","role":"user"}])"},
  };
  for (const auto& c : cases) {
    json messages = json::parse(c.before);
    add_system_text(messages, "rules");
    EXPECT_EQ(messages, json::parse(c.after)) << c.before;
  }
  json untouched = json::parse(R"([{"role":"user","content":"hi"}])");
  add_system_text(untouched, "");
  EXPECT_EQ(untouched, json::parse(R"([{"role":"user","content":"hi"}])"));
}

TEST(ChatMessages, EarlierReasoningIsDroppedUpToTheIndex) {
  const json list = json::parse(
      R"([{"role":"assistant","content":"","reasoning_content":"old"},{"role":"user","content":"q"},)"
      R"({"role":"assistant","content":"","reasoning_content":"new"}])");
  json kept = list;
  drop_earlier_reasoning(kept, std::nullopt);
  EXPECT_EQ(kept, list);
  json dropped = list;
  drop_earlier_reasoning(dropped, 1);
  EXPECT_FALSE(dropped[0].contains("reasoning_content"));
  EXPECT_EQ(dropped[2]["reasoning_content"], "new");
}

}  // namespace
}  // namespace tovrin::app::proxy
