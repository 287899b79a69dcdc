#include <gtest/gtest.h>

#include "cli/agent/mcp/schema.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::mcp {
namespace {

TEST(McpRescue, ToolNamesTakenAsMcpCalls) {
  McpClientSet set;
  for (const char* name : {"files", "a", "one", "two"}) {
    McpServerEntry e;
    e.name = name;
    set.entries.push_back(e);
  }
  auto live = [&](const char* server, std::vector<std::string> tools) {
    auto c = std::make_shared<McpConnection>();
    for (std::string& t : tools) c->tools.push_back(McpTool{std::move(t), {}, Json::object(), {}, {}});
    set.states[server] = McpLive{c};
  };
  live("one", {"only_here", "shared"});
  live("two", {"shared"});
  set.states["files"] = McpEnded{"the task ended"};
  struct Case {
    std::string name, arguments;
    std::optional<std::string> rewritten, note;
  };
  const std::vector<Case> cases = {
      {"mcp__files__read", R"({"path":"x"})", R"({"arguments":{"path":"x"},"server":"files","tool":"read"})",
       "the tool mcp__files__read taken as mcp, on the server files"},
      {"mcp__a__b__c", "", R"({"arguments":{},"server":"a","tool":"b__c"})", "the tool mcp__a__b__c taken as mcp, on the server a"},
      {"mcp__files", "{}", std::nullopt, std::nullopt},
      {"mcp__nobody__x", "{}", std::nullopt, std::nullopt},
      {" only_here ", "{}", R"({"arguments":{},"server":"one","tool":"only_here"})",
       "the tool  only_here  taken as mcp, on the server one"},
      {"shared", "{}", std::nullopt, std::nullopt},
      {"MCP__files__read", "{}", std::nullopt, std::nullopt},
      {"mcp__files__read", "[1]", std::nullopt, std::nullopt},
      {"mcp__files__read", "not json", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    tools::ToolCall call{"id", c.name, c.arguments};
    std::optional<std::string> note = mcp_tool_call_from_name(call, set);
    EXPECT_EQ(note, c.note) << c.name;
    EXPECT_EQ(call.name, c.rewritten ? "mcp" : c.name) << c.name;
    EXPECT_EQ(call.arguments, c.rewritten.value_or(c.arguments)) << c.name;
  }
}

}  // namespace
}  // namespace tovrin::agent::mcp
