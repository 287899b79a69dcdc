// The slash-command table: what a typed word lists, in which order, and the
// lookup of a name with its old names.
#include "cli/session/slash_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovrin::tui::rozadu {
namespace {

std::vector<std::string> slash_names_for(std::string_view typed) {
  std::vector<std::string> names;
  for (const SlashCommand* row : slash_commands_matching(slash_command_table(), typed)) names.push_back(row->name);
  return names;
}

TEST(SlashTable, RowsAreUniqueLowerCaseAndInTheirOrder) {
  const auto& table = slash_command_table();
  ASSERT_EQ(table.size(), 66u);
  std::set<std::string> seen;
  for (const SlashCommand& row : table) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    EXPECT_TRUE(row.name.starts_with("/")) << row.name;
    for (char c : row.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.name;
    EXPECT_FALSE(row.help.empty()) << row.name;
  }
  EXPECT_EQ(table.front().name, "/plan");
  EXPECT_EQ(table.back().name, "/colours");
  const SlashCommand* mode = slash_command_lookup(table, "/mode");
  ASSERT_NE(mode, nullptr);
  ASSERT_EQ(mode->values.size(), 3u);
  EXPECT_EQ(mode->values[2].value, "go");
  EXPECT_EQ(mode->values[2].description, "what the sandbox allows");
}

TEST(SlashTable, ATypedWordListsPrefixesThenLettersInOrderThenHelpWords) {
  const struct {
    std::string_view typed;
    std::vector<std::string> names;
  } cases[] = {
      {"go", {"/go", "/goal"}},
      {"help", {"/help", "/helpers", "/helper", "/review", "/second-look"}},
      {"mod", {"/mode", "/model", "/plan", "/context", "/agents", "/status"}},
      {"Mod", {"/mode", "/model", "/plan", "/context", "/agents", "/status"}},
      {"cmt", {"/compact", "/commit"}},
      {"xyz", {}},
      // Capital I with a dot lowers to i and a combining dot, which begins no name.
      {"\u0130", {}},
      {"re", {"/redo", "/rewind", "/review", "/report", "/resume", "/remember"}},
  };
  for (const auto& c : cases) EXPECT_EQ(slash_names_for(c.typed), c.names) << c.typed;
  const std::vector<std::string> all = slash_names_for("");
  ASSERT_EQ(all.size(), 66u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], slash_command_table()[i].name);
}

TEST(SlashTable, LookupIsExactAfterTheThreeOldNames) {
  const auto& table = slash_command_table();
  const struct {
    std::string_view typed;
    const char* found;
  } cases[] = {{"/exit", "/quit"},   {"/keys", "/help"}, {"/branch", "/try"}, {"/resume", "/resume"},
               {"/Quit", nullptr},   {"/thinking", nullptr}, {"quit", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    const SlashCommand* row = slash_command_lookup(table, c.typed);
    EXPECT_EQ(row ? row->name : std::string("none"), c.found ? c.found : "none") << c.typed;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
