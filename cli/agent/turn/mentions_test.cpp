// What a message names with "@" (resources, agents) and the cut of a long text.
#include "cli/agent/turn/mentions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

TEST(Mentions, ResourceAddressesNeedAScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"notes://today", true}, {"a+b.c-d:x", true}, {"x:y", true},   {"readme", false},
      {"1x:y", false},         {":y", false},       {"x:", false},   {"a_b:y", false},
      {"", false},             {"Z9:/", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_resource_uri(text), ok) << text;
}

TEST(Mentions, ResourcesOfConfiguredServersInWordOrderOnce) {
  const std::vector<std::string> servers = {"docs", "db"};
  const auto got = turn_message_mentions(
      servers, "see @docs:notes://today. and @docs:notes://today again, @db:sql://t @docs:notes://other "
               "@web:http://x @docs:readme @docs:1x:y @docs:");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ResourceMention{"@docs:notes://today.", "docs", "notes://today"}));
  EXPECT_EQ(got[1], (ResourceMention{"@db:sql://t", "db", "sql://t"}));
  EXPECT_EQ(got[2], (ResourceMention{"@docs:notes://other", "docs", "notes://other"}));
  EXPECT_TRUE(turn_message_mentions({}, "@docs:notes://today").empty());
}

TEST(Mentions, AgentWordsLeaveTheJob) {
  const std::vector<std::string> agents = {"reviewer", "tools:tester"};
  const std::pair<const char*, const char*> cases[] = {
      {"please  @reviewer,\ncheck the diff", "please check the diff"},
      {"@tester run it", "run it"},
      {"@tools:tester run it", "run it"},
      {"@ and @, stay", "@ and @, stay"},
      {"mail me@reviewer", "mail me@reviewer"},
      {"@reviewers differ", "@reviewers differ"},
  };
  for (const auto& [message, left] : cases) EXPECT_EQ(message_without_agent_words(message, agents), left) << message;
}

TEST(Mentions, NamedAgentsAtMostThreeAndNeverAProjectPath) {
  tovrin::testing::TempDir dir;
  fs::create_directories(dir.path() / "docs");
  TurnState state("t", dir.path(), "m", TaskOptions{}, nullptr);
  state.workspace.project = fs::canonical(dir.path());
  for (const char* name : {"a", "b", "c", "d", "docs", "x:e"}) state.agents.push_back(AgentKind{name, ""});
  auto names = [](const std::vector<AgentKind>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.name);
    return out;
  };
  EXPECT_EQ(names(message_named_agents(state, "@a. @a @b @c @d")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(message_named_agents(state, "@docs and @e?")), (std::vector<std::string>{"x:e"}));
  EXPECT_TRUE(message_named_agents(state, "@nobody @").empty());

  // Only what the kinds' own look-up finds counts: a short name two plugins
  // share names neither, and a name is never matched after its first colon.
  for (const char* name : {"p1:f", "p2:f", "q:r:s"}) state.agents.push_back(AgentKind{name, ""});
  EXPECT_TRUE(message_named_agents(state, "@f and @r:s").empty());
  EXPECT_EQ(names(message_named_agents(state, "@p2:f @q:r:s")), (std::vector<std::string>{"p2:f", "q:r:s"}));
}

std::string lines_of(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width - 1, 'x') + "\n";
  return text;
}

TEST(OutputCut, ShortTextsStayWhole) {
  const std::string exact = lines_of(2'000, 30);  // 60,000 characters in 2,000 lines
  ASSERT_EQ(exact.size(), 60'000u);
  const OutputCut same = tool_output_cut_note(exact);
  EXPECT_EQ(same.text, exact);
  EXPECT_FALSE(same.note);
  EXPECT_TRUE(tool_output_cut_note(exact + "y").note);
  EXPECT_TRUE(tool_output_cut_note(exact + "y\n").note);
}

TEST(OutputCut, ManyLinesKeepTheFirstTwoThousand) {
  std::string text;
  for (int i = 0; i < 3'000; ++i) text += "ab\r\n";
  const OutputCut cut = tool_output_cut_note(text);
  std::string expected;
  for (int i = 0; i < 2'000; ++i) expected += "ab\n";
  EXPECT_EQ(cut.text, expected);
  EXPECT_EQ(cut.note, "the first 6,000 of its 12,000 characters");
}

TEST(OutputCut, LimitsCountBytesAndNeverSplitACharacter) {
  std::string e;  // 20,000 "é", two bytes each: 40,000 bytes
  for (int i = 0; i < 20'000; ++i) e += "\xc3\xa9";
  std::string huge = "a";  // one line: 100,001 bytes of "a" and "é", then 20,000 "z"
  for (int i = 0; i < 50'000; ++i) huge += "\xc3\xa9";
  huge += std::string(20'000, 'z');
  std::string wide_short;  // 30,000 "é" in one line: 30,000 characters but 60,001 bytes with its line end
  for (int i = 0; i < 30'000; ++i) wide_short += "\xc3\xa9";
  wide_short += "\n";
  struct Case {
    const char* what;
    std::string text, kept;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      // The second line of 40,000 bytes would bring the kept bytes past 60,000.
      {"long lines", e + "\n" + e + "\n" + e + "\n", e + "\n", "the first 40,001 of its 120,003 characters"},
      // No line fits: whole characters up to 60,000 bytes; the "é" that would cross it is left out.
      {"one huge line", huge, huge.substr(0, 1 + 2 * 29'999), "the first 59,999 of its 120,001 characters"},
      {"few characters, many bytes", wide_short, wide_short.substr(0, 60'000),
       "the first 60,000 of its 60,001 characters"},
  };
  for (const Case& c : cases) {
    const OutputCut cut = tool_output_cut_note(c.text);
    EXPECT_EQ(cut.text, c.kept) << c.what;
    EXPECT_EQ(cut.note, c.note) << c.what;
  }
}

}  // namespace
}  // namespace tovrin::agent
