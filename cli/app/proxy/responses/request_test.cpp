#include "cli/app/proxy/responses/request.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

std::string responses_refusal_of(const Json& request) {
  auto converted = responses_request_to_chat(request);
  return converted ? std::string() : converted.error();
}

TEST(ProxyResponsesRequest, RequestsBecomeChatRequests) {
  struct Case {
    const char* request;
    const char* chat;
  } cases[] = {
      {R"({"model":"m","input":"hi"})", R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
      {R"({"model":"m","input":[],"instructions":" \n"})", R"({"messages":[],"model":"m","stream":false})"},
      {R"({"model":"m","input":[],"instructions":"be brief","stream":true})",
       R"({"messages":[{"content":"be brief","role":"system"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"model":"m","stream":"true","instructions":"rules","input":[{"role":"developer","content":"dev"},{"role":"user","content":"q"}]})",
       R"({"messages":[{"content":"rules\n\ndev","role":"system"},{"content":"q","role":"user"}],"model":"m","stream":false})"},
      // Sampling settings: only what the places can take.
      {R"({"model":"m","input":"x","max_output_tokens":0,"temperature":0.5,"top_p":1,"previous_response_id":null,"store":false,
           "include":["a"],"background":false,"truncation":"disabled","top_logprobs":0,"metadata":{"k":"v"}})",
       R"({"max_tokens":0,"messages":[{"content":"x","role":"user"}],"model":"m","stream":false,"temperature":0.5,"top_p":1})"},
      {R"({"model":"m","input":"x","max_output_tokens":100.0,"temperature":"hot","top_p":true})",
       R"({"messages":[{"content":"x","role":"user"}],"model":"m","stream":false})"},
      // Tool settings are written only with tools.
      {R"({"model":"m","input":"x","tool_choice":"required","parallel_tool_calls":false})",
       R"({"messages":[{"content":"x","role":"user"}],"model":"m","stream":false})"},
      {R"({"model":"m","input":"x","tools":[{"name":"f"}],"tool_choice":{"type":"function","namespace":"ns","name":"f"},"parallel_tool_calls":false})",
       R"({"messages":[{"content":"x","role":"user"}],"model":"m","parallel_tool_calls":false,"stream":false,
           "tool_choice":{"function":{"name":"ns__f"},"type":"function"},
           "tools":[{"function":{"description":"","name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
      {R"({"model":"m","input":[{"type":"additional_tools","tools":[{"name":"g"}]},{"role":"user","content":"x"}],"tool_choice":{"type":"custom","name":"g"},"parallel_tool_calls":"yes"})",
       R"({"messages":[{"content":"x","role":"user"}],"model":"m","stream":false,"tool_choice":{"function":{"name":"g"},"type":"function"},
           "tools":[{"function":{"description":"","name":"g","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
      // Reasoning and format.
      {R"({"model":"m","input":"x","reasoning":{"effort":"xhigh","summary":"auto"},"text":{"format":{"type":"json_object"},"verbosity":"medium"}})",
       R"({"messages":[{"content":"x","role":"user"}],"model":"m","reasoning_effort":"high","response_format":{"type":"json_object"},"stream":false})"},
      // Thinking goes back only within the current chain of calls.
      {R"({"model":"m","input":[{"role":"user","content":"a"},{"type":"reasoning","content":[{"text":"t1"}]},{"role":"assistant","content":"b"},
           {"role":"user","content":"c"},{"type":"reasoning","content":[{"text":"t2"}]},{"type":"function_call","call_id":"k","name":"f"}],"instructions":"s"})",
       R"({"messages":[{"content":"s","role":"system"},{"content":"a","role":"user"},{"content":"b","role":"assistant"},{"content":"c","role":"user"},
           {"content":"","reasoning_content":"t2","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"k","type":"function"}]}],
           "model":"m","stream":false})"},
  };
  for (const auto& c : cases) {
    auto converted = responses_request_to_chat(Json::parse(c.request));
    ASSERT_TRUE(converted) << c.request << ": " << converted.error();
    EXPECT_EQ(converted->chat, Json::parse(c.chat)) << c.request;
    EXPECT_EQ(converted->stream, converted->chat["stream"].get<bool>());
  }
}

TEST(ProxyResponsesRequest, EchoRepeatsTheSettings) {
  auto plain = responses_request_to_chat(Json::parse(R"({"model":"m","input":"x","metadata":null})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->echo, Json::parse(R"({"instructions":null,"max_output_tokens":null,"metadata":{},"parallel_tool_calls":true,
    "reasoning":{"effort":null,"summary":null},"temperature":null,"text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],"top_p":null})"));

  auto full = responses_request_to_chat(Json::parse(R"({"model":"m","input":"x","instructions":"i","max_output_tokens":9.5,
    "metadata":{"a":"b"},"parallel_tool_calls":false,"reasoning":{"effort":"xhigh","summary":"auto"},"temperature":"hot",
    "text":{"format":{"type":"json_object"}},"tool_choice":"none","tools":[{"type":"custom","name":"c"},{"type":"namespace","name":"n","tools":[{"name":"f"}]}],"top_p":0.9})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->echo, Json::parse(R"({"instructions":"i","max_output_tokens":9.5,"metadata":{"a":"b"},"parallel_tool_calls":false,
    "reasoning":{"effort":"xhigh","summary":null},"temperature":"hot","text":{"format":{"type":"json_object"}},"tool_choice":"none",
    "tools":[{"type":"custom","name":"c"},{"type":"namespace","name":"n","tools":[{"name":"f"}]}],"top_p":0.9})"));
  EXPECT_EQ(full->custom_tools, (CustomTools{"c"}));
  EXPECT_EQ(full->namespaced, (NamespacedTools{{"n__f", {"n", "f"}}}));
}

TEST(ProxyResponsesRequest, RefusalsSayWhy) {
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"([1])", "the request isn't a JSON object"},
      {R"({"background":true})", "background responses aren't supported: tovrin answers while you wait"},
      {R"({"model":"m","input":"x","prompt":{"id":"p"},"max_tool_calls":3})",
       "max_tool_calls isn't supported: tovrin' places can't limit tool calls"},
      {R"({"model":"m","input":"x","prompt":{"id":"p"}})",
       "stored prompts aren't supported: send the instructions in instructions"},
      {R"({"model":"m","input":"x","previous_response_id":"resp_1"})",
       "previous_response_id can't be used: tovrin keeps no earlier responses, so send the whole conversation in input"},
      {R"({"model":"m","input":"x","conversation":"c"})",
       "conversation can't be used: tovrin keeps no earlier responses, so send the whole conversation in input"},
      {R"({"model":"m","input":"x","top_logprobs":0.0})", "log probabilities aren't supported by tovrin' places"},
      {R"({"model":"m","input":"x","top_logprobs":5})", "log probabilities aren't supported by tovrin' places"},
      {R"({"model":"m","input":"x","truncation":"auto"})",
       "truncation \"auto\" isn't supported: tovrin never drops the start of a conversation by itself"},
      {R"({"model":"m","input":"x","frobnicate":1})", "frobnicate isn't supported by tovrin' proxy"},
      {R"({"model":"","input":"x"})", "model is missing: name the model to use"},
      {R"({"model":7,"input":"x"})", "model is missing: name the model to use"},
      {R"({"model":"m","input":null})", "input is missing: send the conversation in input"},
      {R"({"model":"m","input":{"role":"user"}})", "input must be text or a list of items"},
      {R"({"model":"m","tools":[{"type":"file_search"}]})",
       "the file_search tool runs on OpenAI's servers or is defined by them, so tovrin' places can't use it: offer "
       "function and custom tools"},
      {R"({"model":"m","input":"x","tool_choice":"any"})", "tool_choice \"any\" isn't one tovrin' places know"},
      {R"({"model":"m","input":"x","tool_choice":[1, 2]})", "tool_choice [1,2] isn't one tovrin' places know"},
      {R"({"model":"m","input":"x","tool_choice":{"type":"function"}})", "tool_choice names no tool"},
      {R"({"model":"m","input":"x","tool_choice":{"type":"allowed_tools"}})",
       "tool_choice allowed_tools isn't supported: offer only the tools to use"},
      {R"({"model":"m","input":"x","tool_choice":{"type":"file_search"}})",
       "tool_choice file_search names a tool that runs on OpenAI's servers"},
      {R"({"model":"m","input":"x","tool_choice":{}})", "tool_choice  names a tool that runs on OpenAI's servers"},
      {R"({"model":"m","input":"x","reasoning":"high"})", "reasoning must be an object"},
      {R"({"model":"m","input":"x","reasoning":{"context":"all_turns"}})",
       "reasoning.context all_turns isn't supported: thinking goes back only within the current chain of calls"},
      {R"({"model":"m","input":"x","reasoning":{"budget":1}})", "reasoning.budget isn't supported by tovrin' proxy"},
      {R"({"model":"m","input":"x","reasoning":{"effort":"extreme\""}})",
       "reasoning effort \"extreme\\\"\" isn't one tovrin' places know: low, medium or high"},
      {R"({"model":"m","input":"x","reasoning":{"effort":3}})",
       "reasoning effort 3 isn't one tovrin' places know: low, medium or high"},
      // DEL and C1 controls are escaped as well, not only those JSON text escapes.
      {R"({"model":"m","input":"x","reasoning":{"effort":"hi\u0085\u007f"}})",
       "reasoning effort \"hi\\u0085\\u007f\" isn't one tovrin' places know: low, medium or high"},
      {R"({"model":"m","input":"x","text":[]})", "text must be an object"},
      {R"({"model":"m","input":"x","text":{"verbosity":"low"}})",
       "text.verbosity isn't supported: tovrin' models can't follow it, so leave it at medium"},
      {R"({"model":"m","input":"x","text":{"style":"x"}})", "text.style isn't supported by tovrin' proxy"},
      {R"({"model":"m","input":"x","text":{"format":{"type":"grammar"}}})",
       "text.format \"grammar\" isn't supported by tovrin' proxy"},
      {R"({"model":"m","input":"x","text":{"format":"json"}})", "text.format \"\" isn't supported by tovrin' proxy"},
      {R"({"model":"m","input":"x","text":{"format":{"type":"g\u009b"}}})",
       "text.format \"g\\u009b\" isn't supported by tovrin' proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(responses_refusal_of(Json::parse(c.request)), c.message) << c.request;
}

TEST(ProxyResponsesRequest, EffortsAndFormats) {
  struct Effort {
    const char* reasoning;
    std::optional<std::string> effort;
  } efforts[] = {
      {"null", std::nullopt}, {R"({"summary":"auto"})", std::nullopt}, {R"({"effort":null})", std::nullopt},
      {R"({"effort":"none"})", "low"}, {R"({"effort":"minimal"})", "low"}, {R"({"effort":"medium"})", "medium"},
      {R"({"effort":"max","context":"current_turn","generate_summary":"x"})", "high"},
      {R"({"effort":"low","context":7})", "low"},
  };
  for (const auto& e : efforts) {
    auto effort = responses_reasoning_effort(Json::parse(e.reasoning));
    ASSERT_TRUE(effort) << e.reasoning;
    EXPECT_EQ(*effort, e.effort) << e.reasoning;
  }
  struct Format {
    const char* text;
    const char* format;  // "" for none
  } formats[] = {
      {"null", ""},
      {R"({"format":{"type":"text"},"verbosity":3})", ""},
      {R"({"format":{"type":"json_schema","schema":{}}})", R"({"json_schema":{"name":"answer","schema":{}},"type":"json_schema"})"},
      {R"({"format":{"type":"json_schema","name":"n","strict":true}})",
       R"({"json_schema":{"name":"n","schema":null,"strict":true},"type":"json_schema"})"},
  };
  for (const auto& f : formats) {
    auto format = responses_text_format(Json::parse(f.text));
    ASSERT_TRUE(format) << f.text;
    if (*f.format == '\0')
      EXPECT_FALSE(*format) << f.text;
    else
      EXPECT_EQ(**format, Json::parse(f.format)) << f.text;
  }
}

}  // namespace
}  // namespace tovrin::app::proxy
