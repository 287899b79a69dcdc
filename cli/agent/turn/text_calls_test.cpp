#include "cli/agent/turn/text_calls.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

const std::vector<std::string> kOffered = {"read", "search", "run"};

struct Want {
  std::string left;
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
};

void expect_found(std::string_view text, const Want& want, const std::vector<std::string>& offered = kOffered) {
  auto found = recover_text_tool_calls(text, offered);
  ASSERT_TRUE(found) << text;
  EXPECT_EQ(found->first, want.left) << text;
  ASSERT_EQ(found->second.size(), want.calls.size()) << text;
  for (std::size_t i = 0; i < want.calls.size(); ++i) {
    EXPECT_EQ(found->second[i].id, "recovered_" + std::to_string(i));
    EXPECT_EQ(found->second[i].name, want.calls[i].first) << text;
    EXPECT_EQ(found->second[i].arguments, want.calls[i].second) << text;
  }
}

TEST(TextCalls, ToolCallTagsGiveTheirCallsAndTheSentenceBefore) {
  expect_found("Let me look.\n<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a.rs\"}}</tool_call>",
               {"Let me look.", {{"read", R"({"path":"a.rs"})"}}});
  EXPECT_FALSE(recover_text_tool_calls(
      "Let me look.\n<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a.rs\"}}</tool_call>", {"search"}));
  // Two openings and one closing: not read as tags, but as bare JSON.
  expect_found("<tool_call><tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call>",
               {"<tool_call><tool_call>", {{"read", R"({"path":"a"})"}}});
}

TEST(TextCalls, FunctionTagsReadTheirParameters) {
  expect_found("<function=read>\n<parameter=path>\nsrc/a.rs\n</parameter>\n<parameter=limit>20</parameter></function>",
               {"", {{"read", R"({"limit":20,"path":"src/a.rs"})"}}});
  expect_found("<function=search><parameter=text>x</parameter><parameter=o>{\"a\": 1}</parameter>"
               "<parameter=l>[1,2]</parameter><parameter=n>null</parameter></function>",
               {"", {{"search", R"({"l":[1,2],"n":"null","o":"{\"a\": 1}","text":"x"})"}}});
}

TEST(TextCalls, ChannelHeadersNameTheirTool) {
  expect_found("to=functions.read <|constrain|>json<|message|>{\"path\":\"a\"}", {"", {{"read", R"({"path":"a"})"}}});
  // "functions." alone names nothing, and the object names no tool either.
  EXPECT_FALSE(recover_text_tool_calls("to=functions. {\"path\":\"a\"}", kOffered));
  expect_found("<|start|>assistant<|channel|>commentary to=read {\"path\":\"a\"}", {"", {{"read", R"({"path":"a"})"}}});
  expect_found("<|channel|>analysis<|message|>thinking that never ends to=read {\"path\":\"a\"}",
               {"", {{"read", R"({"path":"a"})"}}});
  // A second header whose object never closes throws the first call away too.
  EXPECT_FALSE(recover_text_tool_calls("to=read {\"path\":\"a\"} and to=read {\"path\":", kOffered));
  expect_found("<|start|>commentary<|channel|>assistant to=read {\"path\":\"a\"}",
               {"commentary", {{"read", R"({"path":"a"})"}}});
}

TEST(TextCalls, BareJsonIsTheFirstObjectOnly) {
  expect_found("```json\n{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}\n```", {"", {{"read", R"({"path":"a"})"}}});
  EXPECT_FALSE(recover_text_tool_calls("{ broken and then {\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}", kOffered));
  expect_found(R"({"tool_calls":[{"name":"read","arguments":{"path":"a"}},{"name":"fly","arguments":{}},)"
               R"({"name":"search","arguments":{"text":"x"}}]})",
               {"", {{"read", R"({"path":"a"})"}, {"search", R"({"text":"x"})"}}});
  EXPECT_FALSE(recover_text_tool_calls("Nothing to call here.", kOffered));
}

}  // namespace
}  // namespace tovrin::agent
