// The skills' cards: their words by what happened, the fix's changed lines and
// the narrowest width they wrap at.
#include "cli/session/skill_cards.hpp"

#include <gtest/gtest.h>

#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::events::Skill;

std::vector<std::string> sc_texts(const std::vector<PaintedLine>& lines) {
  std::vector<std::string> out;
  for (const PaintedLine& l : lines) out.push_back(line_mode_text(l));
  return out;
}

TEST(SkillCards, WordsByWhatHappened) {
  const struct {
    Skill event;
    std::vector<std::string> lines;
  } cases[] = {
      {{"release", "for", "`make test` passed after it", {}, {}},
       {" SKILL a use of release counted for it: `make test` passed after it"}},
      {{"release", "against", "you undid it", {}, {}}, {" SKILL a use of release counted against it: you undid it"}},
      {{"release", "restored", "", {}, {}}, {" SKILL release is listed again"}},
      {{"old", "set_aside", "unused for 30 days", {}, {}},
       {" SKILL old is set aside, so it isn't listed: unused for 30 days; /skills restore old lists it again"}},
      {{"gen", "offered", "the tasks \u201ca\u201d and \u201cb\u201d both ran the same 2 commands",
        {"python3 gen.py", "make test"}, {}},
       {" SKILL a draft can be written: the tasks \u201ca\u201d and \u201cb\u201d both ran the same 2 commands",
        "       1. python3 gen.py", "       2. make test",
        "       /skills new shows what its one step costs, then drafts it as gen for your yes"}},
      {{"parser-is-generated", "offered", "`gen` wrote out/p.c in a run that passed", {"gen"}, {}},
       {" SKILL a draft can be written: `gen` wrote out/p.c in a run that passed", "       1. gen",
        "       /skills keep keeps it (its draft waits in a file of yours); /skills drop drops it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.state);
    EXPECT_EQ(sc_texts(skill_card_lines(c.event, 120)), c.lines);
  }
}

TEST(SkillCards, AFixShowsItsChangedLines) {
  const Skill fix{"release", "fix", "it failed right after", {}, {"- \told line", "+ new line", "plain"}};
  const std::vector<PaintedLine> lines = skill_card_lines(fix, 120);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(line_mode_text(lines[0]), " FIX   a change to the skill release, for your yes: it failed right after");
  EXPECT_EQ(line_mode_text(lines[1]), "       \u2212     old line");
  EXPECT_EQ(lines[1].mark, 0);
  ASSERT_EQ(lines[1].left.size(), 2u);
  EXPECT_EQ(lines[1].left[1].kind, ColourKind::MutedStruck);
  EXPECT_EQ(line_mode_text(lines[2]), "       + new line");
  EXPECT_EQ(lines[2].mark, 1);
  EXPECT_EQ(lines[2].left[1].kind, ColourKind::TextBold);
  EXPECT_EQ(line_mode_text(lines[3]), "       + plain");
  EXPECT_EQ(line_mode_text(lines[4]), "       /skills fix yes changes the skill; /skills fix no leaves it");
  // A narrow screen still wraps a card at 17 columns, a changed line at 19.
  for (const PaintedLine& l : skill_card_lines(fix, 8)) EXPECT_LE(line_mode_text(l).size(), 40u) << line_mode_text(l);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
