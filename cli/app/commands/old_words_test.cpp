#include "cli/app/commands/old_words.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

Command parsed(std::vector<std::string> args) {
  static const cmdline::Command root = root_command();
  auto cli = read_cli(std::get<cmdline::Matches>(cmdline::parse(root, args)));
  return *cli.value().command;
}

TEST(OldWords, NotesHaveOneShape) {
  EXPECT_EQ(moved_word_note("tovrin seeds", "tovrin credits"),
            "now tovrin credits: tovrin seeds works until the next version");
  EXPECT_EQ(old_option_note("grove", "group"), "now --group: --grove works until the next version");
  EXPECT_EQ(old_kick_note("grove"), "now tovrin group remove: tovrin grove kick works until the next version");
  EXPECT_FALSE(old_command_note("credits"));
}

TEST(OldWords, IsCommonsWord) {
  for (const char* yes : {"commons", "COMMONS", "CoMmOnS", "  commons\t"}) EXPECT_TRUE(is_commons_word(yes)) << yes;
  for (const char* no : {"common", "the commons", "shared", ""}) EXPECT_FALSE(is_commons_word(no)) << no;
}

TEST(OldWords, GrowWithGroveKeepsTheOrderOfGroups) {
  std::vector<std::string> notes;
  Command c = old_words_note(parsed({"grow", "--grove", "a", "--group", "b", "--grove", "c"}), notes);
  EXPECT_EQ(c.word, Word::Host);
  const auto& g = std::get<GrowArgs>(c.record);
  EXPECT_EQ(g.groves, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(g.old_groves.empty());
  EXPECT_EQ(notes, (std::vector<std::string>{"now tovrin host: tovrin grow works until the next version",
                                             "now --group: --grove works until the next version"}));
}

TEST(OldWords, KickBecomesRemoveWithOnlyTheKickNote) {
  std::vector<std::string> notes;
  Command c = old_words_note(parsed({"grove", "kick", "home", "laptop"}), notes);
  EXPECT_EQ(c.word, Word::Group);
  auto remove = std::get<GroupCommand::Remove>(std::get<Group>(c.record).command->value);
  EXPECT_EQ(remove.name, "home");
  EXPECT_EQ(remove.who, "laptop");
  EXPECT_EQ(notes, (std::vector<std::string>{old_kick_note("grove")}));
  notes.clear();
  c = old_words_note(parsed({"grove", "join", "--grove", "home"}), notes);
  EXPECT_EQ(std::get<GroupCommand::Join>(std::get<Group>(c.record).command->value).group, "home");
  EXPECT_EQ(notes.size(), 2u);
}

TEST(OldWords, OptionsMoveIntoTheirNewFields) {
  std::vector<std::string> notes;
  Command ask = old_words_note(parsed({"ask", "--thinking", "long", "--grove", "g", "q"}), notes);
  const auto& talk = std::get<Ask>(ask.record).talk;
  EXPECT_EQ(talk.think, ThinkLevel::High);
  EXPECT_FALSE(talk.thinking);
  EXPECT_EQ(talk.choice.grove, "g");
  EXPECT_EQ(notes, (std::vector<std::string>{"now --think high: --thinking long works until the next version",
                                             "now --group: --grove works until the next version"}));
  notes.clear();
  Command code = old_words_note(parsed({"code", "--sprouts", "off", "--daily-cap", "9", "--forest"}), notes);
  const auto& c = std::get<Code>(code.record);
  EXPECT_EQ(c.helpers, "off");
  EXPECT_FALSE(c.sprouts);
  EXPECT_EQ(c.limits.daily_cap, 9);
  EXPECT_FALSE(c.limits.old_daily_cap);
  EXPECT_TRUE(c.choice.forest && !c.choice.old_forest);
  EXPECT_EQ(notes.size(), 3u);
  notes.clear();
  Command init = old_words_note(parsed({"init", "--groups-only", "--groves-only"}), notes);
  EXPECT_TRUE(std::get<Init>(init.record).groups_only);
  EXPECT_FALSE(std::get<Init>(init.record).groves_only);
  notes.clear();
  Command plain = old_words_note(parsed({"serve", "--public"}), notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(plain.word, Word::Serve);
}

}  // namespace
}  // namespace tovrin::app
