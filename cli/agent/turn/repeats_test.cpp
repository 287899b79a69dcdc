// Cutting a text that goes round the same words, and what each detector leaves alone.
#include <gtest/gtest.h>

#include "cli/agent/turn/stuck.hpp"

namespace tovrin::agent {
namespace {

std::string times(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(RepeatCut, EachDetectorCutsAfterTheFirstCopy) {
  const std::string sentence = "The build fails at step four. ";  // 30 characters
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  };
  const std::string line = "the same line of words here";
  const std::string paragraph = "A paragraph that says one thing at length, again.";
  const std::vector<Case> cases = {
      {"Intro. " + times(sentence, 10), "Intro. The build fails at step four."},
      {times("-", 300), std::nullopt},
      {times("=-", 150), std::nullopt},
      {"Intro. " + times(sentence, 7), std::nullopt},  // a tail under 240 bytes
      {times(line + "\n", 5), std::nullopt},
      {times(line + "\n", 6), line},
      {"```\n" + times(line + "\n", 6) + "```\n", std::nullopt},
      {times(paragraph + "\n\n", 2), std::nullopt},
      {paragraph + "\n\n" + "A  paragraph that says one thing   at length, again." + "\n\n" + paragraph, paragraph},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    const std::optional<std::size_t> cut = cut_repeated_text(text);
    EXPECT_EQ(cut.has_value(), c.kept.has_value()) << c.text;
    if (c.kept) {
      EXPECT_EQ(text, *c.kept) << c.text;
    }
  }
}

TEST(RepeatCut, CountsTheCharactersCutTrailingSpaceIncluded) {
  std::string text = "Intro. " + times("Ça ne marche pas du tout, non. ", 10) + "  \n";
  const std::size_t length_chars = 7 + 31 * 10 + 3;
  const std::optional<std::size_t> cut = cut_repeated_text(text);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(text, "Intro. Ça ne marche pas du tout, non.");
  EXPECT_EQ(*cut, length_chars - 37);
}

}  // namespace
}  // namespace tovrin::agent
