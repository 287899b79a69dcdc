#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/run/command.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

TEST(CallArguments, NumbersAndFlagsWrittenAsTextAreMended) {
  Json read = {{"path", "a.rs"}, {"from", "12"}, {"lines", " 40 "}};
  EXPECT_FALSE(check_tool_arguments("read", read));
  EXPECT_EQ(read["from"], 12);
  EXPECT_EQ(read["lines"], 40);
  for (const char* kept : {"-3", "12a", "+", "", "99999999999999999999"}) {
    Json a = {{"path", "a.rs"}, {"from", kept}};
    EXPECT_FALSE(check_tool_arguments("read", a)) << kept;
    EXPECT_EQ(a["from"], kept);
  }
  const std::vector<std::pair<Json, Json>> flags = {{"yes", true}, {"Yes", false}, {"1", true},
                                                    {" true ", true}, {"no", false}, {1, 1}};
  for (const auto& [given, want] : flags) {
    Json s = {{"text", "x"}, {"names", given}};
    EXPECT_FALSE(check_tool_arguments("search", s));
    EXPECT_EQ(s["names"], want) << given.dump();
  }
}

TEST(CallArguments, MissingFieldsAreNamedWithTheExample) {
  struct Case {
    std::string tool;
    Json args;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"edit", {{"path", "a"}, {"old", ""}, {"new", ""}}, std::nullopt},
      {"edit", {{"path", "a"}},
       R"(edit needs old and new; for example {"path": "src/a.py", "old": "the exact lines now", "new": "what replaces them"})"},
      {"write", {{"path", "   "}, {"content", "x"}},
       R"(write needs path; for example {"path": "notes.md", "content": "the whole file"})"},
      {"write", {{"path", "a"}, {"content", ""}}, std::nullopt},
      {"read", {{"path", ""}, {"paths", {"a"}}}, std::nullopt},
      {"read", {{"path", nullptr}, {"paths", Json::array()}},
       R"(read needs a path or paths; for example {"path": "src/main.rs"}, or {"paths": ["src/a.py", "src/b.py"]})"},
      {"read", {{"path", 7}}, std::nullopt},
      {"run", {{"stop", "bg1"}}, std::nullopt},
      {"run", {{"stop", 1}}, std::nullopt},
      {"run", {{"stop", "RUN:BG1"}}, std::nullopt},
      {"run", {{"stop", "soon"}}, R"(run needs command; for example {"command": "cargo test"})"},
      {"teleport", {{"anything", 1}}, std::nullopt},
  };
  for (auto c : cases) EXPECT_EQ(check_tool_arguments(c.tool, c.args), c.refusal) << c.tool << " " << c.args.dump();
  Json array = Json::array();
  EXPECT_EQ(check_tool_arguments("read", array), "the arguments must be a JSON object");
}

TEST(CallArguments, AnMcpCallIsShapedBeforeItIsChecked) {
  Json strays = {{"server", "gh"}, {"tool", "get_issue"}, {"number", 7}};
  EXPECT_FALSE(check_tool_arguments("mcp", strays));
  EXPECT_EQ(strays, (Json{{"server", "gh"}, {"tool", "get_issue"}, {"arguments", {{"number", 7}}}}));
  Json empty_tool = {{"server", "gh"}, {"tool", ""}, {"number", 7}};
  mcp_arguments_repair(empty_tool);
  EXPECT_EQ(empty_tool, (Json{{"server", "gh"}, {"number", 7}}));
  Json text_object = {{"server", "gh"}, {"tool", "t"}, {"arguments", R"( {"a": 1} )"}};
  mcp_arguments_repair(text_object);
  EXPECT_EQ(text_object["arguments"], (Json{{"a", 1}}));
  Json text_array = {{"server", "gh"}, {"tool", "t"}, {"arguments", "[1]"}};
  mcp_arguments_repair(text_array);
  EXPECT_EQ(text_array["arguments"], "[1]");
}

TEST(CallArguments, TimeLimitsAndTheWishToRunOutside) {
  const std::vector<std::pair<Json, int>> limits = {{0, 1},    {5, 5},      {600, 600}, {601, 600}, {10000, 600},
                                                    {-5, 120}, {2.5, 120}, {5.0, 5},   {"60", 120}, {nullptr, 120}};
  for (const auto& [timeout, seconds] : limits)
    EXPECT_EQ(run_time_limit(Json{{"timeout", timeout}}).count(), seconds) << timeout.dump();
  EXPECT_EQ(run_time_limit(Json::object()).count(), 120);
  EXPECT_TRUE(run_call_wants_outside("run", Json{{"outside", true}}));
  EXPECT_TRUE(run_call_wants_outside("run", Json{{"outside", true}, {"stop", "  "}}));
  EXPECT_FALSE(run_call_wants_outside("run", Json{{"outside", "true"}}));
  EXPECT_FALSE(run_call_wants_outside("run", Json{{"outside", true}, {"stop", 3}}));
  EXPECT_FALSE(run_call_wants_outside("read", Json{{"outside", true}}));
  EXPECT_TRUE(background_call_wanted(Json{{"background", true}}));
  EXPECT_FALSE(background_call_wanted(Json{{"background", true}, {"stop", "bg1"}}));
  EXPECT_FALSE(background_call_wanted(Json{{"background", "yes"}}));
}

TEST(CallArguments, LookingAndChangingCalls) {
  EXPECT_TRUE(call_only_looks("read", Json::object()));
  EXPECT_TRUE(call_only_looks("mcp", Json{{"server", "gh"}}));
  EXPECT_TRUE(call_only_looks("mcp", Json("gh")));  // no object, so no "tool" key
  EXPECT_FALSE(call_only_looks("mcp", Json{{"server", "gh"}, {"tool", "t"}}));
  EXPECT_FALSE(call_only_looks("run", Json{{"command", "ls"}}));
  EXPECT_TRUE(call_may_change_files("write", Json::object()));
  EXPECT_FALSE(call_may_change_files("run", Json{{"command", "ls -la"}}));
  EXPECT_TRUE(call_may_change_files("run", Json{{"command", "rm a.txt"}}));
  EXPECT_FALSE(call_may_change_files("search", Json{{"text", "x"}}));
  // An MCP tool changes files unless its server marks it read-only; a listing never does.
  McpClientSet set;
  set.live["gh"] = McpConnection{McpConnectionState::connected,
                                 {McpTool{"search", Json::object(), McpToolAnnotations{true, std::nullopt}},
                                  McpTool{"create_issue", Json::object(), std::nullopt}}};
  EXPECT_FALSE(call_may_change_files("mcp", Json{{"server", "gh"}, {"tool", "search"}}, &set));
  EXPECT_TRUE(call_may_change_files("mcp", Json{{"server", "gh"}, {"tool", "create_issue"}}, &set));
  EXPECT_TRUE(call_may_change_files("mcp", Json{{"server", "gh"}, {"tool", "search"}})) << "no marks known";
  EXPECT_FALSE(call_may_change_files("mcp", Json{{"server", "gh"}}, &set));
}

}  // namespace
}  // namespace tovrin::agent::runner
