#include "cli/app/proxy/messages/request.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

std::string refusal_of(const Json& request) {
  auto out = messages_request_to_chat(request);
  return out ? std::string("(accepted)") : out.error();
}

// A request with the given extra keys and one message list.
Json request_with(const char* extra, const char* messages = R"([{"role":"user","content":"hi"}])") {
  Json request = Json::parse(extra);
  request["model"] = "m";
  request["messages"] = Json::parse(messages);
  return request;
}

TEST(MessagesRequest, RefusalsNameTheFieldAndSayWhy) {
  const std::string betas = "Set CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1, as tovrin code claude does";
  struct Case {
    const char* extra;
    const char* messages;
    std::string message;
  } cases[] = {
      // Top-level keys, the first in byte order deciding, before any other check.
      {R"({"foo":1,"beta":true})", "[]", "beta isn't supported by tovrin' proxy"},
      {R"({"speed":"fast"})", "[]", "fast mode runs only on Anthropic's servers"},
      {R"({"container":"c"})", "[]", "a container runs on Anthropic's servers, so tovrin' places can't use one"},
      {R"({"mcp_servers":[]})", "[]",
       "mcp_servers can't be used: that connector runs on Anthropic's servers, so add the servers to Claude Code "
       "instead"},
      {R"({"inference_geo":"eu"})", "[]",
       "inference_geo can't be used: where a request runs is chosen in tovrin, with --group"},
      {R"({"context_management":{}})", "[]",
       "context_management can't be used: tovrin' places don't clear old tool results by themselves. " + betas},
      // System prompt.
      {R"({"system":5})", "[]", "system must be text or a list of text blocks"},
      {R"({"system":[{"type":"text","text":"a"},{"type":"image"}]})", "[]",
       R"(a system prompt can hold only text blocks, not "image")"},
      {R"({"system":[{"text":"a"}]})", "[]", R"(a system prompt can hold only text blocks, not "")"},
      // Messages and their blocks.
      {"{}", R"([{"role":"developer","content":"x"}])",
       R"(a message from "developer" isn't supported: the roles are user and assistant)"},
      {"{}", R"([{"role":"a\"b","content":"x"}])",
       R"(a message from "a\"b" isn't supported: the roles are user and assistant)"},
      {"{}", R"(["hi"])", R"(a message from "" isn't supported: the roles are user and assistant)"},
      {"{}", R"([{"role":"user","content":5}])", "a message's content must be text or a list of blocks"},
      {"{}", R"([{"role":"user"}])", "a message's content must be text or a list of blocks"},
      {"{}", R"([{"role":"assistant","content":null}])", "a message's content must be text or a list of blocks"},
      {"{}", R"([{"role":"system","content":{}}])", "system must be text or a list of text blocks"},
      {"{}", R"([{"role":"user","content":[{"type":"document"}]}])",
       "documents (PDFs) aren't supported by tovrin' places: send their text instead"},
      {"{}", R"([{"role":"user","content":[{"type":"video"}]}])",
       "a user message can't hold a video block for tovrin' places"},
      {"{}", R"([{"role":"user","content":[{"text":"x"}]}])", "a user message can't hold a  block for tovrin' places"},
      {"{}", R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":""}]}])",
       "a tool_result has no tool_use_id"},
      {"{}", R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":5}]}])",
       "a tool result's content must be text or a list of blocks"},
      {"{}", R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"document"}]}]}])",
       "a tool result can't hold a document block for tovrin' places"},
      {"{}", R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image"}]}]}])",
       R"(a picture source of type "" isn't supported)"},
      {"{}", R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]}])",
       "redacted thinking comes from Anthropic's own models, and tovrin' places can't read it: start a new "
       "conversation"},
      {"{}", R"([{"role":"assistant","content":[{"type":"server_tool_use_x"}]}])",
       "a server_tool_use_x block comes from a tool that runs on Anthropic's servers, which tovrin' places can't "
       "continue"},
      {"{}", R"([{"role":"assistant","content":[{"type":"web_search_tool_result"}]}])",
       "a web_search_tool_result block comes from a tool that runs on Anthropic's servers, which tovrin' places "
       "can't continue"},
      {"{}", R"([{"role":"assistant","content":[{"type":"tool_result"}]}])",
       "an assistant message can't hold a tool_result block for tovrin' places"},
      {"{}", R"([{"role":"assistant","content":[{"type":7}]}])",
       "an assistant message can't hold a  block for tovrin' places"},
      // Pictures.
      {"{}", R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"http://x"}}]}])",
       "a picture must be in the request (base64): tovrin' places don't fetch pictures from the web"},
      {"{}", R"([{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}])",
       "a picture by file_id needs Anthropic's file store: send it as base64"},
      {"{}", R"([{"role":"user","content":[{"type":"image","source":{"type":"s3"}}]}])",
       R"(a picture source of type "s3" isn't supported)"},
      // Tools and the tool choice (refused even without tools).
      {R"({"tools":[{"type":"web_search_20250305","name":"web_search"}]})", "[]",
       "the web_search_20250305 tool runs on Anthropic's servers or is defined by them, so tovrin' places can't use "
       "it: offer tools with a name, a description and an input_schema"},
      {R"({"tools":[{"name":"a"},{"type":"custom","description":"d"}]})", "[]", "a tool has no name"},
      {R"({"tools":[{"name":"a","defer_loading":true}]})", "[]",
       "the tool a is deferred (defer_loading), which needs Anthropic's tool search: set "
       "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1, as tovrin code claude does"},
      {R"({"tools":[{"name":"a","allowed_callers":["code_execution"]}]})", "[]",
       "the tool a is called from code that runs on Anthropic's servers, which tovrin' places can't do"},
      {R"({"tools":[{"name":"a","zeta":1,"input_examples":[]}]})", "[]",
       "the tool field input_examples isn't supported by tovrin' proxy"},
      {R"({"tool_choice":{"type":"tool"}})", "[]", "tool_choice names no tool"},
      {R"({"tool_choice":{"type":"some"}})", "[]", R"(tool_choice "some" isn't one tovrin' places know)"},
      {R"({"tool_choice":"auto"})", "[]", R"(tool_choice "" isn't one tovrin' places know)"},
      // Thinking and output_config.
      {R"({"thinking":{"type":"on"}})", "[]", "thinking must be adaptive, enabled or disabled"},
      {R"({"thinking":{"budget_tokens":10}})", "[]", "thinking must be adaptive, enabled or disabled"},
      {R"({"output_config":{"effort":"extreme"}})", "[]",
       R"(effort "extreme" isn't one tovrin' places know: low, medium or high)"},
      {R"({"output_config":{"effort":3}})", "[]", R"(effort "" isn't one tovrin' places know: low, medium or high)"},
      {R"({"output_config":"json"})", "[]", "output_config must be an object"},
      {R"({"output_config":{"task_budget":{"total":5}}})", "[]",
       "a task budget can't be used: tovrin' places don't count one. " + betas},
      {R"({"output_config":{"verbosity":"low","zz":1}})", "[]", "output_config.verbosity isn't supported by tovrin' proxy"},
      {R"({"output_config":{"format":{"type":"text"}}})", "[]",
       R"(output_config.format "text" isn't supported by tovrin' proxy)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_of(request_with(c.extra, c.messages)), c.message) << c.extra << " " << c.messages;

  EXPECT_EQ(refusal_of(Json::array()), "the request isn't a JSON object");
  EXPECT_EQ(refusal_of(Json::parse(R"({"foo":1})")), "foo isn't supported by tovrin' proxy");
  EXPECT_EQ(refusal_of(Json::parse(R"({"messages":[]})")), "model is missing: name the model to use");
  EXPECT_EQ(refusal_of(Json::parse(R"({"model":"","messages":[]})")), "model is missing: name the model to use");
  EXPECT_EQ(refusal_of(Json::parse(R"({"model":"m","messages":{}})")),
            "messages is missing: send the conversation in messages");
}

TEST(MessagesRequest, NullKeysAndIgnoredOnesAreAccepted) {
  for (const char* extra :
       {R"({"container":null,"foo":null,"mcp_servers":null})", R"({"speed":"standard"})",
        R"({"metadata":{"user_id":"u"},"service_tier":"auto","cache_control":{"type":"ephemeral"}})",
        R"({"tools":[{"name":"a","defer_loading":false,"allowed_callers":[],"cache_control":{},"eager_input_streaming":true,"x":null}]})",
        R"({"output_config":{"effort":null,"format":null,"task_budget":null,"other":null}})"})
    EXPECT_EQ(refusal_of(request_with(extra)), "(accepted)") << extra;
}

TEST(MessagesRequest, ConvertsToOneChatRequest) {
  struct Case {
    const char* request;
    const char* chat;
  } cases[] = {
      {R"({"model":"m","messages":[]})", R"({"messages":[],"model":"m","stream":false})"},
      // Settings copied when they have the right shape, dropped silently otherwise.
      {R"({"model":"m","messages":[],"stream":true,"max_tokens":1024,"stop_sequences":["END"],"temperature":0.5,
           "top_p":1,"top_k":40})",
       R"({"max_tokens":1024,"messages":[],"model":"m","stop":["END"],"stream":true,
           "stream_options":{"include_usage":true},"temperature":0.5,"top_k":40,"top_p":1})"},
      {R"({"model":"m","messages":[],"stream":"yes","max_tokens":1024.5,"stop_sequences":[],"temperature":"hot"})",
       R"({"messages":[],"model":"m","stream":false})"},
      {R"({"model":"m","messages":[],"max_tokens":-1,"stop_sequences":"END"})",
       R"({"messages":[],"model":"m","stream":false})"},
      // System prompts, empty ones included.
      {R"({"model":"m","messages":[],"system":""})", R"({"messages":[{"content":"","role":"system"}],"model":"m","stream":false})"},
      {R"({"model":"m","messages":[],"system":[]})", R"({"messages":[{"content":"","role":"system"}],"model":"m","stream":false})"},
      {R"({"model":"m","messages":[],"system":[{"type":"text","text":"a","cache_control":{}},{"type":"text"}]})",
       R"({"messages":[{"content":"a\n\n","role":"system"}],"model":"m","stream":false})"},
      // User blocks: all text joins; a picture keeps the list.
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       R"({"messages":[{"content":"a\nb","role":"user"}],"model":"m","stream":false})"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},
           {"type":"image","source":{"type":"base64","data":"AAAA"}},{"type":"text","text":"b"}]}]})",
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},
           {"text":"b","type":"text"}],"role":"user"}],"model":"m","stream":false})"},
      // Tool results go out first, their pictures after the message's own parts.
      {R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"},
             {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BB"}},{"type":"text","text":"y"}]},
           {"type":"text","text":"look"},
           {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"boom"},
           {"type":"tool_result","tool_use_id":"t3"}]}]})",
       R"({"messages":[{"content":"x\ny","role":"tool","tool_call_id":"t1"},
           {"content":"Error: boom","role":"tool","tool_call_id":"t2"},
           {"content":"","role":"tool","tool_call_id":"t3"},
           {"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,BB"},"type":"image_url"}],"role":"user"}],
           "model":"m","stream":false})"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":null}]}]})",
       R"({"messages":[{"content":"","role":"tool","tool_call_id":"t"}],"model":"m","stream":false})"},
      // Assistant blocks: text joined with nothing, thinking gathered, calls with compact sorted input.
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},
           {"type":"text","text":"a"},{"type":"text","text":"b"},
           {"type":"tool_use","id":"toolu_1","name":"read","input":{"z":1,"a":[1, 2]}},
           {"type":"tool_use","id":"toolu_2","name":"ls","input":"x"}]}]})",
       R"({"messages":[{"content":"ab","reasoning_content":"hm","role":"assistant","tool_calls":[
           {"function":{"arguments":"{\"a\":[1,2],\"z\":1}","name":"read"},"id":"toolu_1","type":"function"},
           {"function":{"arguments":"{}","name":"ls"},"id":"toolu_2","type":"function"}]}],"model":"m","stream":false})"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[]},{"role":"assistant","content":"ok"}]})",
       R"({"messages":[{"content":"","role":"assistant"},{"content":"ok","role":"assistant"}],"model":"m","stream":false})"},
      // System messages inside the conversation.
      {R"({"model":"m","messages":[{"role":"system","content":"s0"},{"role":"user","content":"q"},
           {"role":"system","content":[{"type":"text","text":"s1"}]},{"role":"assistant","content":"a"},
           {"role":"system","content":"s2"},{"role":"system","content":null},{"role":"system","content":""}]})",
       R"({"messages":[{"content":"s0","role":"system"},{"content":"q\n\ns1","role":"user"},
           {"content":"a","role":"assistant"},{"content":"s2","role":"user"}],"model":"m","stream":false})"},
      // Tools with the choice; a tool's missing parts filled in.
      {R"({"model":"m","messages":[],"tool_choice":{"type":"any","disable_parallel_tool_use":true},
           "tools":[{"name":"a","description":"does a","input_schema":{"type":"object","properties":{"p":{}}},"strict":true},
                    {"type":"custom","name":"b","description":5,"input_schema":"none"}]})",
       R"({"messages":[],"model":"m","parallel_tool_calls":false,"stream":false,"tool_choice":"required","tools":[
           {"function":{"description":"does a","name":"a","parameters":{"properties":{"p":{}},"type":"object"},"strict":true},"type":"function"},
           {"function":{"description":"","name":"b","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"any","disable_parallel_tool_use":true},"tools":[]})",
       R"({"messages":[],"model":"m","stream":false})"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"tool","name":"a"},"tools":[{"name":"a"}]})",
       R"({"messages":[],"model":"m","stream":false,"tool_choice":{"function":{"name":"a"},"type":"function"},
           "tools":[{"function":{"description":"","name":"a","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
      // Effort and format.
      {R"({"model":"m","messages":[],"thinking":{"type":"adaptive"},"output_config":{"effort":"max",
           "format":{"type":"json_schema","schema":{"type":"object"}}}})",
       R"({"messages":[],"model":"m","reasoning_effort":"high","response_format":{"json_schema":{"name":"answer",
           "schema":{"type":"object"},"strict":true},"type":"json_schema"},"stream":false})"},
      {R"({"model":"m","messages":[],"output_config":{"format":{"type":"json_schema"}}})",
       R"({"messages":[],"model":"m","response_format":{"json_schema":{"name":"answer","schema":null,"strict":true},
           "type":"json_schema"},"stream":false})"},
  };
  for (const auto& c : cases) {
    auto out = messages_request_to_chat(Json::parse(c.request));
    ASSERT_TRUE(out) << c.request << ": " << out.error();
    EXPECT_EQ(out->chat, Json::parse(c.chat)) << c.request;
    EXPECT_EQ(out->stream, out->chat["stream"] == true);
  }
}

TEST(MessagesRequest, OnlyTheCurrentTurnKeepsItsReasoning) {
  const Json thinking_answer = Json::parse(R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},
      {"type":"tool_use","id":"c","name":"n","input":{}}]})");
  const Json user_text = Json::parse(R"({"role":"user","content":[{"type":"text","text":"q"}]})");
  const Json tool_result =
      Json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r"}]})");
  auto reasoning_kept = [](const Json& messages) {
    auto out = messages_request_to_chat(Json{{"model", "m"}, {"messages", messages}});
    std::vector<bool> kept;
    for (const auto& m : out->chat["messages"])
      if (m["role"] == "assistant") kept.push_back(m.contains("reasoning_content"));
    return kept;
  };
  EXPECT_EQ(reasoning_kept({user_text, thinking_answer, user_text, thinking_answer, tool_result, thinking_answer}),
            (std::vector<bool>{false, true, true}));
  EXPECT_EQ(reasoning_kept({user_text, thinking_answer, tool_result, thinking_answer}),
            (std::vector<bool>{true, true}));
  // A plain string is a fresh turn too; tool results mixed with text are not.
  const Json with_text = Json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c"},
      {"type":"text","text":"and"}]})");
  EXPECT_EQ(reasoning_kept({thinking_answer, Json{{"role", "user"}, {"content", "q"}}, thinking_answer}),
            (std::vector<bool>{false, true}));
  EXPECT_EQ(reasoning_kept({user_text, thinking_answer, with_text, thinking_answer}), (std::vector<bool>{true, true}));
}

TEST(MessagesRequest, ReasoningEffortFromThinkingAndOutputConfig) {
  struct Case {
    const char* thinking;
    const char* output_config;
    std::optional<std::string> effort;
  } cases[] = {
      {"null", "null", std::nullopt},
      {R"({"type":"enabled","budget_tokens":4095})", "null", "low"},
      {R"({"type":"enabled","budget_tokens":4096})", "null", "medium"},
      {R"({"type":"enabled","budget_tokens":16383})", "null", "medium"},
      {R"({"type":"enabled","budget_tokens":16384})", "null", "high"},
      {R"({"type":"enabled","budget_tokens":-1})", "null", "low"},
      {R"({"type":"enabled","budget_tokens":1.5})", "null", "low"},
      {R"({"type":"enabled"})", "null", "low"},
      {R"({"type":"disabled"})", "null", "low"},
      {R"({"type":"adaptive"})", "null", std::nullopt},
      {R"({"type":"adaptive"})", R"({"effort":"max"})", "high"},
      {R"({"type":"disabled"})", R"({"effort":"xhigh"})", "high"},
      {R"({"type":"enabled","budget_tokens":20000})", R"({"effort":"medium"})", "medium"},
      {"null", R"({"effort":"low"})", "low"},
      {R"({"type":"enabled","budget_tokens":20000})", R"({"effort":null})", "high"},
  };
  for (const auto& c : cases) {
    auto effort = messages_reasoning_effort(Json::parse(c.thinking), Json::parse(c.output_config));
    ASSERT_TRUE(effort) << c.thinking << " " << c.output_config;
    EXPECT_EQ(*effort, c.effort) << c.thinking << " " << c.output_config;
  }
}

TEST(MessagesRequest, ToolChoiceAndParallelFlag) {
  struct Case {
    const char* value;
    const char* choice;  // "" for none
    std::optional<bool> parallel;
  } cases[] = {
      {"null", "", std::nullopt},
      {R"({"type":"auto"})", R"("auto")", std::nullopt},
      {R"({"type":"auto","disable_parallel_tool_use":false})", R"("auto")", true},
      {R"({"type":"none","disable_parallel_tool_use":"yes"})", R"("none")", std::nullopt},
      {R"({"type":"any","disable_parallel_tool_use":true})", R"("required")", false},
  };
  for (const auto& c : cases) {
    auto out = messages_tool_choice(Json::parse(c.value));
    ASSERT_TRUE(out) << c.value;
    if (*c.choice)
      EXPECT_EQ(out->choice, Json::parse(c.choice)) << c.value;
    else
      EXPECT_FALSE(out->choice) << c.value;
    EXPECT_EQ(out->parallel, c.parallel) << c.value;
  }
}

}  // namespace
}  // namespace tovrin::app::proxy
