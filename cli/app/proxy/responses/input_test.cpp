#include "cli/app/proxy/responses/input.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

struct Converted {
  Json messages = Json::array();
  std::vector<std::string> system_texts;
  std::optional<std::size_t> last_user;
  std::string refusal;
  ResponsesTools tools;
};

Converted convert(const char* items) {
  Converted out;
  auto result = responses_input_to_messages(Json::parse(items), out.messages, out.system_texts, out.tools);
  if (result)
    out.last_user = *result;
  else
    out.refusal = result.error();
  return out;
}

TEST(ProxyResponsesInput, ItemsBecomeChatMessages) {
  struct Case {
    const char* items;
    const char* messages;
  } cases[] = {
      // A call and its output.
      {R"([{"role":"user","content":"hi"},{"type":"function_call","call_id":"c1","name":"ls","arguments":"{\"a\":1}"},
           {"type":"function_call_output","call_id":"c1","output":"done"}])",
       R"([{"content":"hi","role":"user"},
           {"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"ls"},"id":"c1","type":"function"}]},
           {"content":"done","role":"tool","tool_call_id":"c1"}])"},
      // Calls after an assistant message share it; odd arguments become "{}"; custom calls carry {"input"}.
      {R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"b"}]},
           {"type":"function_call","call_id":"c1","namespace":"fs","name":"read","arguments":{"x":1}},
           {"type":"custom_tool_call","call_id":"c2","name":"patch","input":"*** x"}])",
       R"([{"content":"ab","role":"assistant","tool_calls":[
             {"function":{"arguments":"{}","name":"fs__read"},"id":"c1","type":"function"},
             {"function":{"arguments":"{\"input\":\"*** x\"}","name":"patch"},"id":"c2","type":"function"}]}])"},
      // Reasoning waits for the next call or assistant message; two join by a line break.
      {R"([{"type":"reasoning","content":[{"type":"reasoning_text","text":"one"}]},
           {"type":"reasoning","content":[],"summary":[{"type":"summary_text","text":"two"}]},
           {"type":"function_call","call_id":"c","name":"f"},
           {"type":"reasoning","content":[{"text":"three"}]},
           {"role":"assistant","content":null}])",
       R"([{"content":"","reasoning_content":"one\ntwo","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"}]},
           {"content":"","reasoning_content":"three","role":"assistant"}])"},
      // Reasoning at the very end; an item without type but with a role is a message.
      {R"([{"role":"user","content":"x"},{"type":"reasoning","content":[{"text":"late"}]}])",
       R"([{"content":"x","role":"user"},{"content":"","reasoning_content":"late","role":"assistant"}])"},
      // Pictures of outputs in a row come after the last of them, before the next item.
      {R"([{"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"p"},{"type":"input_image","image_url":"data:1"},{"type":"output_text","text":"q"}]},
           {"type":"custom_tool_call_output","call_id":"b","output":[{"type":"input_image","image_url":"data:2","detail":"low"}]},
           {"role":"user","content":"next"}])",
       R"([{"content":"p\nq","role":"tool","tool_call_id":"a"},{"content":"","role":"tool","tool_call_id":"b"},
           {"content":[{"image_url":{"url":"data:1"},"type":"image_url"},{"image_url":{"detail":"low","url":"data:2"},"type":"image_url"}],"role":"user"},
           {"content":"next","role":"user"}])"},
      {R"([{"type":"function_call_output","call_id":"a","output":[{"type":"input_image","image_url":"data:1"}]}])",
       R"([{"content":"","role":"tool","tool_call_id":"a"},{"content":[{"image_url":{"url":"data:1"},"type":"image_url"}],"role":"user"}])"},
      // User parts: all text joins into one string; a picture keeps the list.
      {R"([{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"text","text":"b"}]},
           {"role":"user","content":[{"type":"input_text","text":"c"},{"type":"input_image","image_url":"data:x","detail":"high"}]}])",
       R"([{"content":"a\nb","role":"user"},
           {"content":[{"text":"c","type":"text"},{"image_url":{"detail":"high","url":"data:x"},"type":"image_url"}],"role":"user"}])"},
      // Developer text after a user message joins it; after a tool message it is a user message.
      {R"([{"role":"user","content":"u"},{"role":"developer","content":"d1"},
           {"type":"function_call_output","call_id":"c","output":null},{"role":"system","content":[{"type":"input_text","text":"s1"},{"type":"text","text":"s2"}]}])",
       R"([{"content":"u\n\nd1","role":"user"},{"content":"","role":"tool","tool_call_id":"c"},{"content":"s1\ns2","role":"user"}])"},
  };
  for (const auto& c : cases) {
    auto out = convert(c.items);
    EXPECT_EQ(out.refusal, "") << c.items;
    EXPECT_EQ(out.messages, Json::parse(c.messages)) << c.items;
  }
}

TEST(ProxyResponsesInput, SystemTextsAndTheChainStart) {
  auto out = convert(R"([{"role":"developer","content":"first"},{"role":"system","content":"second"},
                         {"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"},
                         {"type":"function_call","call_id":"x","name":"f"}])");
  EXPECT_EQ(out.system_texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(out.last_user, std::optional<std::size_t>(2));
  EXPECT_EQ(convert(R"([{"role":"assistant","content":"b"}])").last_user, std::nullopt);

  auto tools = convert(R"([{"type":"additional_tools","tools":[{"name":"late"}]},{"type":"additional_tools","tools":"x"}])");
  EXPECT_EQ(tools.refusal, "");
  EXPECT_EQ(tools.messages, Json::array());
  ASSERT_EQ(tools.tools.chat_tools.size(), 1u);
  EXPECT_EQ(tools.tools.chat_tools[0]["function"]["name"], "late");
}

TEST(ProxyResponsesInput, RefusalsSayWhy) {
  struct Case {
    const char* items;
    const char* message;
  } cases[] = {
      {R"([{"content":"x"}])", "an input item has no type"},
      {R"(["text"])", "an input item has no type"},
      {R"([{"type":"item_reference","id":"i"}])",
       "item_reference can't be used: tovrin keeps no earlier items, so send each item whole"},
      {R"([{"type":"web_search_call"}])", "input items of type web_search_call aren't supported by tovrin' places"},
      {R"([{"role":"tool","content":"x"}])",
       "a message from \"tool\" isn't supported: the roles are user, assistant, system and developer"},
      {R"([{"type":"message","content":"x"}])",
       "a message from \"\" isn't supported: the roles are user, assistant, system and developer"},
      {R"([{"role":null,"content":"x"}])",
       "a message from \"\" isn't supported: the roles are user, assistant, system and developer"},
      {R"([{"role":"user","content":null}])", "a user message's content must be text or a list of parts"},
      {R"([{"role":"assistant","content":5}])", "an assistant message's content must be text or a list of parts"},
      {R"([{"role":"assistant","content":[{"type":"input_image"}]}])",
       "an assistant message can't hold \"input_image\" for tovrin' places"},
      {R"([{"role":"assistant","content":[{"text":"x"}]}])", "an assistant message can't hold \"\" for tovrin' places"},
      {R"([{"role":"developer","content":null}])", "a developer message's content must be text"},
      {R"([{"role":"system","content":[{"type":"input_image"}]}])",
       "a system message can hold only text, not \"input_image\""},
      {R"([{"role":"user","content":[{"type":"input_audio"}]}])", "audio isn't supported by tovrin' places"},
      {R"([{"role":"user","content":[{"type":"input_file"}]}])",
       "files (input_file) aren't supported by tovrin' places: send their text as input_text"},
      {R"([{"role":"user","content":[{"type":"video"}]}])", "a content part of type \"video\" isn't supported"},
      {R"([{"role":"user","content":[{"type":"input_image","file_id":"f"}]}])",
       "a picture by file_id needs OpenAI's file store: send it as an image_url"},
      {R"([{"role":"user","content":[{"type":"input_image","image_url":"https://x/p.png"}]}])",
       "a picture must be in the request (a data: URL): tovrin' places don't fetch pictures from the web"},
      {R"([{"role":"user","content":[{"type":"input_image","image_url":"DATA:x"}]}])",
       "a picture must be in the request (a data: URL): tovrin' places don't fetch pictures from the web"},
      {R"([{"type":"reasoning","content":[],"summary":[],"encrypted_content":"gAAA"}])",
       "a reasoning item holds only encrypted thinking from another provider, which tovrin' places can't read"},
      {R"([{"type":"function_call","name":"f","call_id":""}])", "a function_call item has no call_id"},
      {R"([{"type":"custom_tool_call_output","output":"x"}])", "a custom_tool_call_output item has no call_id"},
      {R"([{"type":"function_call_output","call_id":"c","output":{"a":1}}])",
       "a tool's output must be text or a list of parts"},
      {R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_file"}]}])",
       "a tool's output can't hold \"input_file\" for tovrin' places"},
      // A type is quoted with its quote, backslash and line breaks escaped, and any other control character as its code.
      {R"([{"role":"developer","content":[{"type":"a\"b\\c\td\ne\rf\bg\fh\u007fi\u0085j\u00e9"}]}])",
       "a developer message can hold only text, not \"a\\\"b\\\\c\\td\\ne\\rf\\u0008g\\u000ch\\u007fi\\u0085j\u00e9\""},
      {R"([{"type":"additional_tools","tools":[{"type":"code_interpreter"}]}])",
       "the code_interpreter tool runs on OpenAI's servers or is defined by them, so tovrin' places can't use it: "
       "offer function and custom tools"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.items).refusal, c.message) << c.items;
  // A reasoning item with nothing in it is no refusal and leaves nothing behind.
  EXPECT_EQ(convert(R"([{"type":"reasoning","content":[],"encrypted_content":""}])").messages, Json::array());
}

}  // namespace
}  // namespace tovrin::app::proxy
