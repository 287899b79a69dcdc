// Tests of the tool table: order, written key order, exact texts and quote stripping.
#include "cli/agent/tools/table.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::tools {
namespace {

TEST(ToolTable, GivesDefinitionsInTheOrderAsked) {
  auto defs = tool_definitions({"read", "search", "edit", "write", "run", "plan", "read"});
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "search", "edit", "write", "run", "plan", "read"}));
}

TEST(ToolTable, WrittenFormIsByteOrderedAndExact) {
  auto read = tool_definitions({"read"}).front();
  EXPECT_TRUE(read["function"]["parameters"]["required"].is_array());
  EXPECT_TRUE(read["function"]["parameters"]["required"].empty());
  EXPECT_EQ(read["function"]["parameters"]["properties"]["paths"]["maxItems"], 5);
  EXPECT_TRUE(tovrin::json::dump_compact(read).starts_with("{\"function\":{\"description\":\"Read files"));

  auto run = tool_definitions({"run"}).front();
  std::vector<std::string> keys;
  for (auto& [k, v] : run["function"]["parameters"]["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"background", "command", "outside", "stop", "timeout", "why"}));
  EXPECT_EQ(run["function"]["parameters"]["properties"]["timeout"]["description"],
            "seconds; 120 unless set, at most 600");

  auto plan = tool_definitions({"plan"}).front();
  EXPECT_EQ(tovrin::json::dump_compact(plan["function"]["parameters"]["properties"]["steps"]["items"]["properties"]["state"]),
            R"({"enum":["next","now","done"],"type":"string"})");
  auto patch = tool_definitions({"apply_patch"}).front();
  EXPECT_TRUE(patch["function"]["description"].get<std::string>().ends_with("\nSeveral files and places can go in one patch."));
}

TEST(ToolTable, UnknownNameStopsTheProgram) {
  EXPECT_DEATH(tool_definitions({"fetch"}), "internal error: entered unreachable code: no definition for fetch");
}

TEST(StripMatchingQuotes, RemovesOnePair) {
  struct Case { std::string in; std::optional<std::string> out; };
  for (const Case& c : std::vector<Case>{{"\"docs/readme.txt\"", "docs/readme.txt"},
                                         {"'x\"", std::nullopt},
                                         {"\"", std::nullopt},
                                         {"\"\"", ""},
                                         {"`x`", "x"},
                                         {"\"\"x\"\"", "\"x\""},
                                         {"x", std::nullopt}})
    EXPECT_EQ(strip_matching_quotes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovrin::tools
