#include "cli/app/proxy/chat_messages.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using MessagesJson = nlohmann::json;

TEST(ChatMessages, PartsToContentJoinsOnlyAllTextLists) {
  EXPECT_EQ(parts_to_content(MessagesJson::array()), MessagesJson(""));
  EXPECT_EQ(parts_to_content(MessagesJson::parse(R"([{"type":"text","text":"a"},{"type":"text","text":7}])")), MessagesJson("a\n"));
  const MessagesJson mixed = MessagesJson::parse(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:x"}}])");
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
    MessagesJson messages = MessagesJson::parse(c.before);
    add_system_text(messages, "rules");
    EXPECT_EQ(messages, MessagesJson::parse(c.after)) << c.before;
  }
  MessagesJson untouched = MessagesJson::parse(R"([{"role":"user","content":"hi"}])");
  add_system_text(untouched, "");
  EXPECT_EQ(untouched, MessagesJson::parse(R"([{"role":"user","content":"hi"}])"));
}

TEST(ChatMessages, EarlierReasoningIsDroppedUpToTheIndex) {
  const MessagesJson list = MessagesJson::parse(
      R"([{"role":"assistant","content":"","reasoning_content":"old"},{"role":"user","content":"q"},)"
      R"({"role":"assistant","content":"","reasoning_content":"new"}])");
  MessagesJson kept = list;
  drop_earlier_reasoning(kept, std::nullopt);
  EXPECT_EQ(kept, list);
  MessagesJson dropped = list;
  drop_earlier_reasoning(dropped, 1);
  EXPECT_FALSE(dropped[0].contains("reasoning_content"));
  EXPECT_EQ(dropped[2]["reasoning_content"], "new");
}

}  // namespace
}  // namespace tovrin::app::proxy
