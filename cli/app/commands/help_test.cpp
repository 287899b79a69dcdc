#include "cli/app/commands/help.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(CodeWordHelp, OnlyForTheSixWordsRightAfterCode) {
  EXPECT_TRUE(code_word_help({"tovrin", "code", "tasks", "stop", "x", "--help"}));
  EXPECT_TRUE(code_word_help({"tovrin", "code", "tasks", "--", "--help"}));
  EXPECT_TRUE(code_word_help({"tovrin", "code", "-h", "connect"}) == std::nullopt);
  EXPECT_TRUE(code_word_help({"tovrin", "--plain", "code", "tasks", "--help"}) == std::nullopt);
  EXPECT_TRUE(code_word_help({"tovrin", "code", "--help"}) == std::nullopt);
  EXPECT_TRUE(code_word_help({"tovrin", "code", "fly", "--help"}) == std::nullopt);
  EXPECT_TRUE(code_word_help({"tovrin", "code", "import"}) == std::nullopt);
  auto models = code_word_help({"tovrin", "code", "models", "-h"});
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->starts_with("The providers tovrin code reaches with your own key, and their models\n\n"));
  EXPECT_FALSE(models->ends_with("\n"));
}

TEST(Glossary, TablesAreAlignedToTheirLongestFirstText) {
  auto g = glossary_text();
  ASSERT_EQ(g.size(), 101u);
  EXPECT_EQ(g[1], "  credits             what AI on tovrin costs, earned by hosting; a service credit, never money");
  EXPECT_EQ(g[36], "  (o_o)  working");
  EXPECT_EQ(g[65], "  heartwood, sapwood, dormant, deadwood  now  confirmed, new, unused, retired");
  EXPECT_EQ(g.back(), "  /notes" + std::string(24, ' ') + "  now  /rules");
}

}  // namespace
}  // namespace tovrin::app
