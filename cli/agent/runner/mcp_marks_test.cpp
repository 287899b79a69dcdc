// The marks of MCP tools from the servers' entries and live lists, how a list
// of tool names covers a tool, and what a helper kind's list does at the gate.
#include "cli/agent/runner/mcp_marks.hpp"

#include "base/json.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/mcp_call.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

McpTool tool(std::string name, std::optional<McpToolAnnotations> annotations = std::nullopt) {
  return McpTool{std::move(name), Json::object(), annotations};
}

McpClientSet servers() {
  McpClientSet set;
  set.entries = {{"github", std::nullopt, true},  // a remote server the person said yes to
                 {"db", "./db-server", false},
                 {"db", std::nullopt, true},       // a later entry of the same name counts for nothing
                 {"docs", "docs-mcp", false}};
  set.live["github"] = McpConnection{McpConnectionState::connected,
                                     {tool("search", McpToolAnnotations{true, std::nullopt}),
                                      tool("create_issue", McpToolAnnotations{false, true})}};
  set.live["db"] = McpConnection{McpConnectionState::connected,
                                 {tool("query", McpToolAnnotations{true, false}), tool("plain")}};
  set.live["docs"] = McpConnection{McpConnectionState::connecting, {tool("read", McpToolAnnotations{true, false})}};
  return set;
}

TEST(McpMarks, MarksFromEntriesAndLiveTools) {
  const McpClientSet set = servers();
  struct Case {
    std::string_view server, tool;
    McpToolMarks marks;
  };
  const std::vector<Case> cases = {
      {"github", "search", {false, true, true, false}},  // read-only, silent on the open world
      {"github", "create_issue", {false, true, false, false}},
      {"db", "query", {true, false, true, true}},
      {"db", "plain", {true, false, false, false}},      // no annotations
      {"db", "missing", {true, false, false, false}},
      {"docs", "read", {true, false, false, false}},     // not connected: no live tool
      {"nowhere", "x", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mcp_tool_marks(set, c.server, c.tool), c.marks) << c.server << " " << c.tool;
    EXPECT_EQ(mcp_tool_read_only(set, c.server, c.tool), c.marks.read_only) << c.server << " " << c.tool;
  }
  EXPECT_EQ(mcp_live_tool_find(set, "docs", "read"), nullptr);
  ASSERT_NE(mcp_live_tool_find(set, "db", "query"), nullptr);
  EXPECT_EQ(mcp_live_tool_find(set, "db", "query")->name, "query");
  EXPECT_EQ(mcp_live_tool_find(set, "db", "Query"), nullptr);
}

TEST(McpMarks, TheCommonYesCountsOnlyWithItsRecord) {
  McpClientSet set = servers();
  set.common_yes = true;
  EXPECT_FALSE(mcp_tool_marks(set, "docs", "read").said_yes);
  set.common_yes_recorded = true;
  EXPECT_TRUE(mcp_tool_marks(set, "docs", "read").said_yes);
  EXPECT_FALSE(mcp_tool_marks(set, "nowhere", "x").said_yes);
}

TEST(McpMarks, LiveServersInNameOrder) {
  McpClientSet set = servers();
  set.live["B"] = McpConnection{};
  std::vector<std::string> names;
  for (const auto& [name, connection] : mcp_live_servers_sorted(set)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "db", "docs", "github"}));
}

TEST(McpMarks, NamesInAList) {
  EXPECT_EQ(mcp_permission_name("github", "create_issue"), "mcp__github__create_issue");
  struct Case {
    std::vector<std::string> names;
    std::uint8_t covered;
  };
  const std::vector<Case> cases = {
      {{" mcp__github\t"}, 2},
      {{"mcp__github__*", "mcp__github__create_issue"}, 1},
      {{"mcp__github__*"}, 2},
      {{"mcp__git"}, 3},
      {{"mcp__github__create"}, 3},
      {{"mcp__github__search", "read"}, 3},
      {{}, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mcp_tool_named_in_list(c.names, "github", "create_issue"), c.covered) << ::testing::PrintToString(c.names);
}

// The tool list of the helper kind whose call it is: a tool it names itself
// runs without a card, one of the same server it doesn't name asks; naming the
// whole server counts for nothing, and plan mode's limit and a secret read
// still come first.
TEST(McpGate, AKindsToolListLetsTheToolItNamesRun) {
  const McpClientSet set = servers();
  using K = GateDecision::Kind;
  struct Case {
    std::vector<std::string> names;
    std::string tool;
    TaskMode mode;
    bool secret_read;
    K kind;
  };
  const std::vector<Case> cases = {
      {{"Read", " mcp__github__create_issue "}, "create_issue", TaskMode::ask, false, K::Run},
      {{"mcp__github__create_issue"}, "search", TaskMode::ask, false, K::AskWithCard},
      {{"mcp__github", "mcp__github__*"}, "create_issue", TaskMode::ask, false, K::AskWithCard},
      {{}, "create_issue", TaskMode::go, false, K::AskWithCard},
      {{"mcp__github__create_issue"}, "create_issue", TaskMode::plan, false, K::Refuse},
      {{"mcp__github__create_issue"}, "create_issue", TaskMode::go, true, K::AskWithCard},
  };
  for (const Case& c : cases) {
    GateInput in;
    in.mode = c.mode;
    in.mcp = &set;
    in.kind_tools = &c.names;
    if (c.secret_read) in.secret_read = ".env";
    const GateDecision d = mcp_gate_decision(in, Json{{"server", "github"}, {"tool", c.tool}}, "why");
    EXPECT_EQ(d.kind, c.kind) << c.tool << " with " << c.names.size() << " names, mode " << int(c.mode);
  }
  // Outside a helper there is no list, and the same call asks.
  GateInput in;
  in.mcp = &set;
  EXPECT_EQ(mcp_gate_decision(in, Json{{"server", "github"}, {"tool", "create_issue"}}, "why").kind, K::AskWithCard);
}

// "always" on a tool's card keeps the rule for that one tool, and the next call
// of the tool runs without a card; the tool's other server mates still ask, a
// rule for the whole server doesn't stand for one, and plan mode's limit and a
// secret read still come first.
TEST(McpGate, AnAlwaysOnTheCardLetsTheNextCallRun) {
  const McpClientSet set = servers();
  const Json create{{"server", "github"}, {"tool", "create_issue"}};
  GateInput first;
  first.mcp = &set;
  const GateDecision asked = mcp_gate_decision(first, create, "why");
  ASSERT_EQ(asked.kind, GateDecision::Kind::AskWithCard);
  ASSERT_TRUE(asked.card);
  ASSERT_FALSE(card_refuses_always(*asked.card));
  const AnswerEffect kept = card_answer_effect(CardAnswer{CardAnswer::Kind::Always, "", 0}, *asked.card, "mcp", create, false);
  ASSERT_TRUE(kept.runs);
  ASSERT_TRUE(kept.rule);

  using K = GateDecision::Kind;
  struct Case {
    std::vector<std::string> allow;  // the task's allow rules; "kept" is the one the answer kept
    std::string tool;
    TaskMode mode;
    bool secret_read;
    K kind;
  };
  const std::vector<Case> cases = {
      {{"kept"}, "create_issue", TaskMode::ask, false, K::Run},
      {{"mcp__github", "kept"}, "create_issue", TaskMode::ask, false, K::Run},  // the server's rule matches first
      {{"kept"}, "search", TaskMode::ask, false, K::AskWithCard},
      {{"mcp__github"}, "create_issue", TaskMode::ask, false, K::AskWithCard},
      {{"mcp__github__*"}, "create_issue", TaskMode::go, false, K::AskWithCard},
      {{"kept"}, "create_issue", TaskMode::plan, false, K::Refuse},
      {{"kept"}, "create_issue", TaskMode::ask, true, K::AskWithCard},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const std::string& a : c.allow) lines.push_back(a == "kept" ? *kept.rule : a);
    permissions::PermissionSet rules;
    rules.allow = permissions::rules_from_lines(lines);
    ASSERT_EQ(rules.allow.size(), lines.size()) << ::testing::PrintToString(lines);
    GateInput in;
    in.mode = c.mode;
    in.mcp = &set;
    in.rules = &rules;
    if (c.secret_read) in.secret_read = ".env";
    const GateDecision d = mcp_gate_decision(in, Json{{"server", "github"}, {"tool", c.tool}}, "why");
    EXPECT_EQ(d.kind, c.kind) << c.tool << " with " << ::testing::PrintToString(lines) << ", mode " << int(c.mode)
                              << (c.secret_read ? ", after a secret read" : "");
    if (c.secret_read && d.card) {
      EXPECT_FALSE(std::get<card::Mcp>(*d.card).always);
    }
  }
}

// The gate's card shows the call's own arguments, as the card of an ordinary call does.
TEST(McpGate, TheCardShowsTheCallsArguments) {
  const McpClientSet set = servers();
  GateInput in;
  in.mcp = &set;
  const Json args{{"server", "github"}, {"tool", "create_issue"}, {"arguments", {{"title", "x"}, {"body", "y"}}}};
  const GateDecision d = mcp_gate_decision(in, args, "why");
  ASSERT_TRUE(d.card);
  EXPECT_EQ(std::get<card::Mcp>(*d.card).arguments, "{\n  \"body\": \"y\",\n  \"title\": \"x\"\n}");
}

}  // namespace
}  // namespace tovrin::agent::runner
