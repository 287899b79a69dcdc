#include "cli/app/commands/root.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(RootCommand, CreditsAmounts) {
  const std::vector<std::pair<std::string, double>> accepted = {
      {"0.5", 0.5}, {" 2 ", 2}, {"1e3", 1000}, {"\u00a07\u2003", 7}, {"+3", 3}};
  for (const auto& [text, value] : accepted) EXPECT_EQ(parse_credits_amount(text).value(), value) << text;
  for (const char* text : {"0", "-1", "inf", "nan", "five", "", "0x10", "1 2", "--1", "1e999"})
    EXPECT_EQ(parse_credits_amount(text).error(), "a number of credits above 0, like 5 or 0.5") << text;
}

TEST(RootCommand, ThinkLevels) {
  EXPECT_EQ(parse_think_level("high").value(), ThinkLevel::High);
  for (const char* word : {"High", "brief", "long", ""})
    EXPECT_EQ(parse_think_level(word).error(), "--think is low, medium or high") << word;
  auto old = parse_old_think_word("brief").value();
  EXPECT_EQ(old.first, ThinkLevel::Low);
  EXPECT_EQ(old.second, "brief");
  EXPECT_EQ(parse_old_think_word("long").value().first, ThinkLevel::High);
  EXPECT_FALSE(parse_old_think_word("HIGH").has_value());
}

TEST(RootCommand, ReadCliKeepsTheWordAsTyped) {
  auto root = root_command();
  auto parsed = [&](std::vector<std::string> args) {
    return read_cli(std::get<cmdline::Matches>(cmdline::parse(root, args))).value();
  };
  Cli none = parsed({});
  EXPECT_FALSE(none.command);
  EXPECT_FALSE(none.plain);
  EXPECT_FALSE(none.json);
  Cli a = parsed({"--json", "ledger"});
  Cli b = parsed({"ledger", "--json"});
  EXPECT_EQ(a.command->word, Word::Ledger);
  EXPECT_EQ(b.command->word, Word::Ledger);
  EXPECT_TRUE(a.json && b.json);
  EXPECT_EQ(parsed({"seeds"}).command->word, Word::Seeds);
  EXPECT_EQ(root.subcommands.size(), kWordCount);
  for (size_t i = 0; i < kWordCount; ++i) EXPECT_EQ(root.subcommands[i].name, word_text(Word(i)));
}

}  // namespace
}  // namespace tovrin::app
