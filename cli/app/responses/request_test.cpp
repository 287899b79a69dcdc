#include "cli/app/responses/request.hpp"

#include <gtest/gtest.h>

#include "cli/app/responses/replays.hpp"
#include "base/json.hpp"

namespace tovrin::app {
namespace {

using tovrin::json::Json;

Json J(const char* text) { return Json::parse(text); }

agent::StepRequest step(std::uint32_t max_tokens = 1000, std::string effort = "high", std::string key = "task.1") {
  agent::StepRequest r;
  r.max_tokens = max_tokens;
  r.reasoning_effort = std::move(effort);
  r.session_key = std::move(key);
  return r;
}

TEST(ResponsesBody, OutputLimitToolsReasoningAndCacheKey) {
  const ResponsesSwitches on{.reasoning = true, .summaries = true, .cache_key = true};
  struct Limit {
    const char* max_tokens;  // the chat body's value, or nullptr for none
    std::uint32_t request;
    std::uint64_t want;
  };
  for (const Limit& c : std::vector<Limit>{{"0", 1000, 16},
                                           {"5", 1000, 16},
                                           {"16", 1000, 16},
                                           {"17", 1000, 17},
                                           {nullptr, 1000, 1000},
                                           {"-3", 1000, 1000},
                                           {"2.5", 1000, 1000},
                                           {"\"9\"", 5, 16}}) {
    Json chat = J(R"({"messages": []})");
    if (c.max_tokens) chat["max_tokens"] = J(c.max_tokens);
    EXPECT_EQ(responses_request_body("m", chat, step(c.request), {}, on)["max_output_tokens"], c.want)
        << (c.max_tokens ? c.max_tokens : "none");
  }

  const Json chat = J(R"({"model": "x", "reasoning_effort": "none", "messages": [{"role":"user","content":"hi"}],
    "tools": [{"type":"function","function":{"name":"read","description":"reads","parameters":{"properties":{}}}},
              {"type":"function","function":{"name":"","parameters":{}}},
              {"name":"flat","parameters":[1,2]}]})");
  Json body = responses_request_body("gpt-5", chat, step(), {}, on);
  EXPECT_EQ(body["model"], "gpt-5");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["reasoning"], J(R"({"effort":"minimal","summary":"auto"})"));
  EXPECT_EQ(body["include"], J(R"(["reasoning.encrypted_content"])"));
  EXPECT_EQ(body["prompt_cache_key"], "task.1");
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["parallel_tool_calls"], true);
  EXPECT_EQ(body["tools"], J(R"([
    {"type":"function","name":"read","description":"reads","parameters":{"properties":{},"type":"object"},"strict":false},
    {"type":"function","name":"flat","parameters":{"type":"object","properties":{}},"strict":false}])"));
  EXPECT_FALSE(body.contains("instructions"));

  // Switches off: no reasoning, no summary, no cache key; nameless tools only: no tools at all.
  const Json nameless = J(R"({"messages": [{"role":"system","content":" \n "}], "reasoning_effort": 5,
                              "tools": [{"function":{"parameters":{}}}]})");
  body = responses_request_body("gpt-5", nameless, step(100, "xhigh", ""), {},
                                ResponsesSwitches{.reasoning = true, .summaries = false, .cache_key = true});
  EXPECT_EQ(body["reasoning"], J(R"({"effort":"xhigh"})"));
  EXPECT_FALSE(body.contains("prompt_cache_key"));  // empty session key
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("parallel_tool_calls"));
  EXPECT_FALSE(body.contains("instructions"));
  body = responses_request_body("gpt-5", nameless, step(), {}, ResponsesSwitches{.reasoning = false});
  EXPECT_FALSE(body.contains("reasoning"));
  EXPECT_FALSE(body.contains("include"));
  // Not even an object: still a body.
  body = responses_request_body("m", Json(), step(), {}, on);
  EXPECT_EQ(body["input"], Json::array());
}

TEST(ResponsesPlace, PathLabelHostAndReasoningModels) {
  struct Case {
    const char* base;
    const char* path;
    const char* label;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.openai.com/v1", "/responses", "OpenAI"},
           {"https://user:pw@api.openai.com:443/v1/?x=1", "/responses", "OpenAI"},
           {"https://API.OPENAI.COM/v1", "/responses", "the Responses API at API.OPENAI.COM"},
           {"http://localhost:8080/api", "/v1/responses", "the Responses API at localhost:8080"},
           {"http://me:secret@localhost:8080/v1", "/responses", "the Responses API at localhost:8080"},
           {"http://h/v1beta", "/v1/responses", "the Responses API at h"},
           {"https://h.example/openai/v1?api-version=2", "/responses", "the Responses API at h.example"},
           {"", "/v1/responses", "the Responses API at "},
       }) {
    EXPECT_EQ(responses_path(c.base), c.path) << c.base;
    EXPECT_EQ(responses_place_label(c.base), c.label) << c.base;
  }
  for (const char* m : {"openai/GPT-4o", "gpt-4.1", "gpt-3.5-turbo", "gpt-35-turbo", "chatgpt-4o-latest"})
    EXPECT_FALSE(responses_reasoning_model(m)) << m;
  for (const char* m : {"o3", "gpt-5", "deepseek-r1", "", "x/gpt-5"}) EXPECT_TRUE(responses_reasoning_model(m)) << m;
  EXPECT_TRUE(responses_switches_for("gpt-5", "https://api.openai.com/v1").cache_key);
  EXPECT_FALSE(responses_switches_for("gpt-4o", "http://h/v1").reasoning);
}

Json items_of(const char* messages, const ReplaySnapshot& snapshot = {}) {
  return Json(responses_input_items(J(messages), snapshot).second);
}

TEST(ResponsesInput, RolesBecomeItemsAndInstructions) {
  auto [instructions, items] = responses_input_items(J(R"([
    {"role":"system","content":"one"},
    {"role":"developer","content":[{"type":"text","text":"two"}]},
    {"role":"system","content":"  "},
    {"role":"user","content":"hi"},
    {"role":"system","content":"later"},
    {"role":"system","content":" "},
    {"role":"user","content":[{"type":"text","text":" "},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},
                              {"type":"image_url","image_url":"http://x/p.png"},{"type":"input_image","image_url":"u"},
                              {"type":"audio"},{"text":"no type"}]},
    {"role":"user","content":[{"type":"text","text":"  "}]},
    {"role":"user","content":"   "}
  ])"), {});
  EXPECT_EQ(instructions, "one\n\ntwo");
  EXPECT_EQ(Json(items), J(R"([
    {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"later"}]},
    {"type":"message","role":"user","content":[
      {"type":"input_image","image_url":"data:image/png;base64,AA"},
      {"type":"input_image","image_url":"http://x/p.png"},
      {"type":"input_image","image_url":"u"},
      {"type":"input_text","text":"no type"}]}])"));
}

TEST(ResponsesInput, CallsAndOutputsArePaired) {
  EXPECT_EQ(items_of(R"J([
    {"role":"assistant","content":"looking","tool_calls":[
      {"id":"a","function":{"name":"read","arguments":{"path":"x"}}},
      {"id":"b","function":{"name":"ls","arguments":""}},
      {"id":"","function":{"name":"skip"}},
      {"id":"c","function":{"arguments":null}}]},
    {"role":"tool","tool_call_id":"a","content":""},
    {"role":"tool","tool_call_id":"b","content":"  "},
    {"role":"tool","tool_call_id":"a","content":"again"},
    {"role":"tool","tool_call_id":"zz","content":[{"type":"text","text":"p"},{"type":"text","text":"q"}]},
    {"role":"user","content":"next"},
    {"role":"tool","tool_call_id":"c","content":"late"},
    {"role":"assistant","tool_calls":[{"id":"d","function":{"name":"x","arguments":"{\"k\":1}"}}]},
    {"role":"tool","tool_call_id":"d","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"u"}}]},
    {"role":"assistant","tool_calls":[{"id":"e","function":{"name":"y"}}]}
  ])J"),
            J(R"J([
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"looking"}]},
    {"type":"function_call","call_id":"a","name":"read","arguments":"{\"path\":\"x\"}"},
    {"type":"function_call","call_id":"b","name":"ls","arguments":"{}"},
    {"type":"function_call","call_id":"c","name":"","arguments":"{}"},
    {"type":"function_call_output","call_id":"a","output":"(empty)"},
    {"type":"function_call_output","call_id":"b","output":"  "},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"(the result of an earlier call, a:) again"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"(the result of an earlier call, zz:) p\nq"}]},
    {"type":"function_call_output","call_id":"c","output":"no result was kept for this call"},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"next"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"(the result of an earlier call, c:) late"}]},
    {"type":"function_call","call_id":"d","name":"x","arguments":"{\"k\":1}"},
    {"type":"function_call_output","call_id":"d","output":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"u"}]},
    {"type":"function_call","call_id":"e","name":"y","arguments":"{}"},
    {"type":"function_call_output","call_id":"e","output":"no result was kept for this call"}])J"));
}

TEST(ResponsesInput, KeptAnswersStandInForAssistantMessages) {
  const std::string key = "input-replays";
  replays_forget(key);
  const Json reasoning = J(R"({"type":"reasoning","summary":[],"encrypted_content":"SECRET"})");
  replays_remember(key, {reasoning, J(R"({"type":"function_call","call_id":"A","name":"r","arguments":"{}"})"),
                         J(R"({"type":"function_call","call_id":"B","name":"r","arguments":"{}"})")});
  replays_remember(key, {reasoning, J(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done\n"}]})")});
  const ReplaySnapshot snap = replays_snapshot(key);
  auto conversation = [](const char* ids) {
    return std::string(R"([{"role":"assistant","content":"","tool_calls":[)") + ids + "]}]";
  };
  // Calls A, B in order: the kept items; only A, or B then A: rebuilt.
  Json items = items_of(conversation(R"({"id":"A","function":{"name":"r"}},{"id":"B","function":{"name":"r"}})").c_str(), snap);
  EXPECT_EQ(items[0], reasoning);
  EXPECT_EQ(items.size(), 5u);  // reasoning, two calls, two missing outputs
  items = items_of(conversation(R"({"id":"A","function":{"name":"r"}})").c_str(), snap);
  EXPECT_EQ(items[0]["type"], "function_call");
  items = items_of(conversation(R"({"id":"B","function":{"name":"r"}},{"id":"A","function":{"name":"r"}})").c_str(), snap);
  EXPECT_EQ(items[0]["type"], "function_call");
  // By text: trailing white space does not matter, leading does.
  items = items_of(R"([{"role":"assistant","content":"done   "}])", snap);
  EXPECT_EQ(items[0], reasoning);
  items = items_of(R"([{"role":"assistant","content":" done"}])", snap);
  EXPECT_EQ(items[0]["type"], "message");
  replays_forget(key);
}

}  // namespace
}  // namespace tovrin::app
