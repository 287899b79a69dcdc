#include "cli/app/proxy/responses/tools.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

ResponsesTools convert_all(const char* list, std::string* refusal = nullptr) {
  ResponsesTools tools;
  for (const auto& tool : Json::parse(list)) {
    auto done = responses_tool_to_chat(tool, nullptr, tools);
    if (!done) {
      if (refusal) *refusal = done.error();
      break;
    }
  }
  return tools;
}

TEST(ProxyResponsesTools, ToolsBecomeChatFunctions) {
  struct Case {
    const char* tools;
    const char* chat_tools;
  } cases[] = {
      {R"([{"type":"function","name":"read"},{"name":"list"}])",
       R"([{"function":{"description":"","name":"read","parameters":{"properties":{},"type":"object"}},"type":"function"},
           {"function":{"description":"","name":"list","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
      {R"([{"name":"a","description":"d","parameters":{"type":"object","required":["x"]},"strict":true},
           {"name":"b","parameters":"no","strict":"yes","defer_loading":false}])",
       R"([{"function":{"description":"d","name":"a","parameters":{"required":["x"],"type":"object"},"strict":true},"type":"function"},
           {"function":{"description":"","name":"b","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
      {R"([{"type":"namespace","name":"fs","description":"Files.","tools":[{"name":"read","description":"Reads."}]},
           {"type":"namespace","name":"web","description":"  ","tools":[{"name":"get"}]},
           {"name":"read"}])",
       R"([{"function":{"description":"Reads.\n\nPart of fs: Files.","name":"fs__read","parameters":{"properties":{},"type":"object"}},"type":"function"},
           {"function":{"description":"","name":"web__get","parameters":{"properties":{},"type":"object"}},"type":"function"},
           {"function":{"description":"","name":"read","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
  };
  for (const auto& c : cases) {
    std::string refusal;
    auto tools = convert_all(c.tools, &refusal);
    EXPECT_EQ(refusal, "") << c.tools;
    EXPECT_EQ(tools.chat_tools, Json::parse(c.chat_tools)) << c.tools;
  }
}

TEST(ProxyResponsesTools, CustomToolsTakeOneFreeTextInput) {
  auto tools = convert_all(R"([
    {"type":"custom","name":"patch","description":"Edits.","format":{"type":"grammar","syntax":"lark","definition":"start: x"}},
    {"type":"custom","name":"note","format":{"type":"grammar"}},
    {"type":"custom","name":"say","format":{"type":"text"}},
    {"type":"namespace","name":"ns","description":"Group.","tools":[{"type":"custom","name":"run","description":"R."}]}
  ])");
  const Json schema = Json::parse(R"({"additionalProperties":false,"properties":{"input":{"description":"The tool's input, as free text.","type":"string"}},"required":["input"],"type":"object"})");
  ASSERT_EQ(tools.chat_tools.size(), 4u);
  const char* descriptions[] = {"Edits.\n\nIts input is free text in this lark grammar:\nstart: x",
                                "\n\nIts input is free text in this formal grammar:\n", "", "R.\n\nPart of ns: Group."};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools.chat_tools[i]["function"]["description"], descriptions[i]);
    EXPECT_EQ(tools.chat_tools[i]["function"]["parameters"], schema);
  }
  EXPECT_EQ(tools.custom_tools, (CustomTools{"patch", "note", "say", "ns__run"}));
  EXPECT_EQ(tools.namespaced, (NamespacedTools{{"ns__run", {"ns", "run"}}}));
}

TEST(ProxyResponsesTools, RefusalsSayWhy) {
  struct Case {
    const char* tools;
    const char* message;
  } cases[] = {
      {R"([{"type":"namespace","name":"a","tools":[{"type":"namespace","name":"b"}]}])",
       "the namespace b is inside another, which isn't supported"},
      {R"([{"type":"namespace","tools":[]}])", "a namespace of tools has no name"},
      {R"([{"type":"web_search_preview"}])",
       "the web_search_preview tool runs on OpenAI's servers, and tovrin' places can't search the web: in Codex, "
       "web_search = \"disabled\" turns it off (tovrin code codex sets it)"},
      {R"([{"type":"file_search"}])",
       "the file_search tool runs on OpenAI's servers or is defined by them, so tovrin' places can't use it: offer "
       "function and custom tools"},
      {R"([{"type":"function","name":""}])", "a tool has no name"},
      {R"([{"type":"namespace","name":"ns","tools":[{"name":"x","defer_loading":true}]}])",
       "the tool ns__x is deferred (defer_loading), which needs OpenAI's tool search: offer it whole"},
      {R"([{"name":"read"},{"type":"custom","name":"read"}])", "two tools are named read"},
      {R"([{"type":"namespace","name":"fs","tools":[{"name":"read"}]},{"name":"fs__read"}])",
       "two tools are named fs__read"},
      {R"([{"type":"custom","name":"m","format":{"type":"regex"}}])",
       "the custom tool m has an input format tovrin can't describe: regex"},
  };
  for (const auto& c : cases) {
    std::string refusal;
    convert_all(c.tools, &refusal);
    EXPECT_EQ(refusal, c.message) << c.tools;
  }
}

}  // namespace
}  // namespace tovrin::app::proxy
