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

// A command line is parsed against a tree in which only the word it names has
// its arguments: that word's help, the root's help and the parse of each line
// are as with the whole tree.
TEST(RootCommand, ATreeMadeForOneWordParsesItsLinesAsTheWholeTree) {
  const cmdline::Command whole = root_command();
  EXPECT_EQ(cmdline::render_help(root_command("config"), {"tovrin"}), cmdline::render_help(whole, {"tovrin"}));
  for (size_t i = 0; i < kWordCount; ++i) {
    const std::string word(word_text(Word(i)));
    const cmdline::Command one = root_command(word);
    EXPECT_EQ(cmdline::render_help(one, {"tovrin", word}), cmdline::render_help(whole, {"tovrin", word})) << word;
    for (const cmdline::Command& other : one.subcommands)
      if (other.name != word) {
        EXPECT_TRUE(other.args.empty() && other.subcommands.empty()) << word << " " << other.name;
      }
  }
  const std::vector<std::vector<std::string>> lines = {
      {"--json", "config"}, {"config", "--plain"}, {"--plain", "host", "--log"}, {"code", "--model", "m", "fix it"},
      {"group"}, {"credits", "--json"}};
  for (const auto& line : lines) {
    auto a = cmdline::parse(root_command(line[line[0].starts_with("-") ? 1 : 0]), line);
    auto b = cmdline::parse(whole, line);
    ASSERT_EQ(a.index(), b.index()) << line[0];
    if (auto* e = std::get_if<cmdline::Exit>(&a)) {
      EXPECT_EQ(e->text, std::get<cmdline::Exit>(b).text);
      continue;
    }
    const cmdline::Matches& ma = std::get<cmdline::Matches>(a);
    const cmdline::Matches& mb = std::get<cmdline::Matches>(b);
    EXPECT_EQ(ma.subcommand, mb.subcommand);
    EXPECT_EQ(ma.given, mb.given);
    ASSERT_EQ(bool(ma.sub), bool(mb.sub));
    if (ma.sub) {
      EXPECT_EQ(ma.sub->given, mb.sub->given) << line[0];
    }
  }
}

}  // namespace
}  // namespace tovrin::app
