#include "cli/agent/mcp/schema.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::mcp {
namespace {

TEST(McpSchema, SummariesOfSchemaShapes) {
  struct Case {
    const char* schema;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {R"({})", "any"},
      {R"({"type":"object"})", "object"},
      {R"({"type":"object","properties":{}})", "{}"},
      {R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})",
       "{limit?: integer, path: string}"},
      {R"({"type":["string","null"]})", "string|null"},
      {R"({"type":["string","string"]})", "string|string"},
      {R"({"anyOf":[{"type":"string"},{"type":"string"},{"type":"null"}]})", "string|null"},
      {R"({"type":"array","items":{"enum":["a","b"]}})", "(\"a\"|\"b\")[]"},
      {R"({"type":"array","items":{"type":["string","number"]}})", "(string|number)[]"},
      {R"({"enum":[1,2,3,4,5,6,7,8,9,10]})", "1|2|3|4|5|6|7|8|\u2026"},
      {R"({"const":null})", "null"},
      {R"({"$ref":"#/$defs/Args","$defs":{"Args":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}})",
       "{q: string}"},
      {R"({"$ref":"#/other/Args"})", "object"},
      {R"({"$ref":"#/$defs/Missing","$defs":{}})", "object"},
      {R"({"$ref":"#/definitions/N","definitions":{"N":null}})", "object"},
      {R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/C"},"C":{"$ref":"#/$defs/D"},"D":{"type":"string"}}})",
       "object"},
      {R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/A"}}})", "object"},
  };
  for (const Case& c : cases) {
    const Json s = Json::parse(c.schema);
    EXPECT_EQ(mcp_schema_summary(s, s), c.summary) << c.schema;
  }
}

McpTool read_tool() {
  McpTool t;
  t.name = "read";
  t.description = "Read a file";
  t.input_schema = Json::parse(
      R"({"type":"object","properties":{"path":{"type":"string","description":"Where  the file\nis"},"limit":{"type":"integer"}},"required":["path"]})");
  t.read_only_hint = true;
  return t;
}

TEST(McpSchema, ToolsThatNeedArguments) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json::parse(R"({"type":"object","required":[]})"), false},
      {Json::parse(R"({"type":"object","required":["q"]})"), true},
      {Json::parse(R"({"type":"object","required":"q"})"), false},
      {Json::parse(R"({"type":"object"})"), false},
      {Json::array(), false},
  };
  for (const auto& [schema, needs] : cases) {
    McpTool tool;
    tool.name = "t";
    tool.input_schema = schema;
    EXPECT_EQ(mcp_tool_needs_arguments(tool), needs) << schema.dump();
  }
}

TEST(McpSchema, ToolLineAndTheArgumentsRefusal) {
  EXPECT_EQ(mcp_tool_line(read_tool()),
            "- read {limit?: integer, path: string}: Read a file (reads only)\n    path: Where the file is");
  McpTool t = read_tool();
  t.read_only_hint.reset();
  t.input_schema["properties"].erase("path");
  t.input_schema["properties"]["mode"] = Json::parse(R"({"type":"string","enum":["fast","slow"]})");
  t.input_schema["properties"]["n"] = Json::parse(R"({"type":"number"})");
  t.input_schema["required"] = Json::parse(R"(["path","mode","n","limit"])");
  EXPECT_EQ(mcp_tool_args_check("docs", t),
            "not run: docs \u00b7 read needs arguments.\n- read {limit: integer, mode: \"fast\"|\"slow\", n: number}: Read "
            "a file\nCall it with them, as "
            "{\"arguments\":{\"limit\":1,\"mode\":\"fast\",\"n\":1,\"path\":\"...\"},\"server\":\"docs\",\"tool\":\"read\"}");
}

TEST(McpSchema, ListingOfALiveServer) {
  McpClientSet set;
  EXPECT_FALSE(mcp_tools_list_text(set, "docs"));
  auto c = std::make_shared<McpConnection>();
  c->instructions = "  Use\n echo   first. ";
  c->tools.push_back(read_tool());
  set.states["docs"] = McpLive{c};
  set.states["gone"] = McpEnded{"the task ended"};
  EXPECT_FALSE(mcp_tools_list_text(set, "gone"));
  EXPECT_EQ(*mcp_tools_list_text(set, "docs"),
            "docs has 1 tool. Call one as {\"server\": \"docs\", \"tool\": \"NAME\", \"arguments\": {...}}.\n(Its own notes on "
            "them: Use echo first.)\n- read {limit?: integer, path: string}: Read a file (reads only)\n    path: Where the "
            "file is");
  // Past 7,168 bytes the rest are only named.
  McpTool big;
  big.name = "big";
  big.description = std::string(300, 'd');
  big.input_schema = Json::object();
  c->tools.clear();
  for (int i = 0; i < 40; ++i) {
    big.name = "t" + std::to_string(i);
    c->tools.push_back(big);
  }
  c->instructions.reset();
  const std::string text = *mcp_tools_list_text(set, "docs");
  EXPECT_NE(text.find("\n- t22 "), std::string::npos);
  EXPECT_EQ(text.find("\n- t23 "), std::string::npos);
  EXPECT_NE(text.find("\n(17 more, named only for room: t23, t24,"), std::string::npos) << text;
}

TEST(McpSchema, TheToolDefinitionNamesUsableServers) {
  McpClientSet set;
  EXPECT_FALSE(mcp_tool_definition(set));
  McpServerEntry own;
  own.name = "docs";
  own.description = "runs server-everything";
  own.personal = true;
  McpServerEntry project = own;
  project.name = "theirs";
  project.personal = false;
  McpServerEntry broken = own;
  broken.name = "broken";
  broken.expand_error = "it needs X from your environment, which isn't set";
  set.entries = {own, project, broken};
  auto d = mcp_tool_definition(set);
  ASSERT_TRUE(d);
  const std::string description = (*d)["function"]["description"];
  EXPECT_TRUE(description.ends_with("The servers:\n- docs: runs server-everything")) << description;
  set.project_yes = true;
  EXPECT_TRUE(std::string((*mcp_tool_definition(set))["function"]["description"]).ends_with("\n- theirs: runs server-everything"));
  EXPECT_EQ((*d)["function"]["parameters"]["required"], Json::array({"server"}));
}

}  // namespace
}  // namespace tovrin::agent::mcp
