// The skills' cards: their words by what happened, the fix's changed lines and
// the narrowest width they wrap at.
#include "base/credits_words.hpp"
#include "cli/session/skill_cards.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/tui/draw/text.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::events::Skill;

std::vector<std::string> sc_texts(const std::vector<WrappedLine>& lines) {
  std::vector<std::string> out;
  for (const WrappedLine& l : lines) out.push_back(line_plain_text(l, 100));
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
      {{"release", "fixed", "you kept the fix for `release`", {}, {"+ check first"}},
       {" SKILL release changed: you kept the fix for `release`", "       + check first"}},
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
    EXPECT_EQ(sc_texts(live_check_skill_lines(c.event, 120)), c.lines);
  }
}

TEST(SkillCards, AFixShowsItsChangedLines) {
  const Skill fix{"release", "fix", "it failed right after", {}, {"- \told line", "+ new line", "plain"}};
  const std::vector<WrappedLine> lines = live_check_skill_lines(fix, 120);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(line_plain_text(lines[0], 100), " FIX   a change to the skill release, for your yes: it failed right after");
  EXPECT_EQ(line_plain_text(lines[1], 100), "       \u2212     old line");
  EXPECT_EQ(lines[1].mark, 0);
  ASSERT_EQ(lines[1].left.size(), 2u);
  EXPECT_EQ(lines[1].left[1].kind, ColourKind::MutedStruck);
  EXPECT_EQ(line_plain_text(lines[2], 100), "       + new line");
  EXPECT_EQ(lines[2].mark, 1);
  EXPECT_EQ(lines[2].left[1].kind, ColourKind::TextBold);
  EXPECT_EQ(line_plain_text(lines[3], 100), "       + plain");
  // A narrow screen still wraps a card at 17 columns, a changed line at 19.
  for (const WrappedLine& l : live_check_skill_lines(fix, 8)) EXPECT_LE(line_plain_text(l, 100).size(), 40u) << line_plain_text(l, 100);
}

using worker_events::SkillDraft;

SkillDraft sc_report(SkillDraft::Kind kind) {
  SkillDraft r;
  r.kind = kind;
  return r;
}

TEST(SkillCards, TheChecksLinesUnderItsHead) {
  SkillDraft check = sc_report(SkillDraft::Kind::Check);
  check.lines = {"nothing to look at: every skill here is used, short enough, and its links work"};
  EXPECT_EQ(sc_texts(live_check_skill_lines(check, 120)),
            (std::vector<std::string>{
                " CHECK the skills, and what needs a look",
                "       nothing to look at: every skill here is used, short enough, and its links work"}));
  // Words from the files lose their control characters.
  check.lines = {"rel (this project's): \x1b[31mred"};
  EXPECT_EQ(line_plain_text(live_check_skill_lines(check, 120)[1], 100), "       rel (this project's): [31mred");
}

TEST(SkillCards, AnOfferNamesItsTasksAndWhatItsStepMayCost) {
  const struct {
    std::vector<std::string> tasks;
    bool charges;
    std::string head;
  } cases[] = {
      {{}, false, " DRAFT a skill drafted from what this task ran, in one step, as gen: no credits where the task runs"},
      {{"a"}, true, " DRAFT a skill drafted from what the task \u201ca\u201d ran, in one step, as gen: up to 0.2 credits"},
      {{"a", "b", "c"}, true,
       " DRAFT a skill drafted from what the tasks \u201ca\u201d and \u201cb\u201d and \u201cc\u201d ran, in one step, "
       "as gen: up to 0.2 credits"},
  };
  for (const auto& c : cases) {
    SkillDraft offer = sc_report(SkillDraft::Kind::Offer);
    offer.name = "gen";
    offer.tasks = c.tasks;
    offer.charges = c.charges;
    offer.cost_micro = 200'000;
    offer.lines = {"python3 gen.py", "make test"};
    const std::vector<WrappedLine> lines = live_check_skill_lines(offer, 400);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(line_plain_text(lines[0], 100), c.head);
    EXPECT_EQ(line_plain_text(lines[1], 100), "       1. python3 gen.py");
    EXPECT_EQ(line_plain_text(lines[3], 100),
              "       It reads these commands and the tasks' names, never your files. Nothing is kept without your yes.");
    if (c.charges) {
      EXPECT_EQ(lines[0].left.back().kind, ColourKind::Amber);
    }
  }
}

TEST(SkillCards, ADraftShowsItsFirstLinesCutToTheWidth) {
  const auto draft_of = [](std::size_t n) {
    SkillDraft d = sc_report(SkillDraft::Kind::Draft);
    d.name = "gen";
    d.path = "/h/drafts/gen.md";
    for (std::size_t i = 1; i <= n; ++i) d.text += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
    return d;
  };
  // 24 lines show whole with no count; 25 show 24 and the count, in the same words for one.
  std::vector<std::string> lines = sc_texts(live_check_skill_lines(draft_of(24), 100));
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], " DRAFT gen: ready for your yes, kept as /h/drafts/gen.md");
  EXPECT_EQ(lines[1], "         line 1");
  EXPECT_EQ(lines[25], "       Read it first: it waits in a file of yours, and e opens it in your editor.");
  lines = sc_texts(live_check_skill_lines(draft_of(25), 100));
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[24], "         line 24");
  EXPECT_EQ(lines[25], "       1 more lines after these");

  SkillDraft d = draft_of(0);
  d.text = "\tindented\n" + std::string(200, 'x');
  d.cost_micro = 1'234'567;
  d.cost_known = true;
  d.lines_left_out = 7;
  const std::vector<WrappedLine> painted = live_check_skill_lines(d, 100);
  ASSERT_GE(painted.size(), 5u);
  ASSERT_EQ(painted[0].right.size(), 1u);
  EXPECT_EQ(painted[0].right[0].text, "1.235 credits");
  EXPECT_EQ(painted[0].right[0].kind, ColourKind::Amber);
  const std::vector<std::string> texts = sc_texts(painted);
  const auto at = std::find(texts.begin(), texts.end(), "             indented");
  ASSERT_NE(at, texts.end()) << ::testing::PrintToString(texts);
  // The long line keeps 89 columns and its ellipsis within the 90 the card leaves.
  EXPECT_EQ(*(at + 1), "         " + std::string(89, 'x') + "\u2026");
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "       its last 7 lines were left out, for length: a skill is best kept short"),
            texts.end());
  // However narrow the window, the amount stays beside the head's first line,
  // which wraps to leave it room.
  for (const std::size_t width : {std::size_t{40}, std::size_t{12}}) {
    const std::vector<WrappedLine> narrow = live_check_skill_lines(d, width);
    ASSERT_EQ(narrow[0].right.size(), 1u) << width;
    EXPECT_EQ(narrow[0].right[0].text, "1.235 credits");
    EXPECT_TRUE(narrow[1].right.empty());
    EXPECT_LE(line_display_width(narrow[0].left), std::max<std::size_t>(width > 16 ? width - 16 : 0, 17)) << width;
  }
  // Nothing charged, or a cost not known: no amount beside the head.
  for (const auto& [micro, known] : {std::pair<std::uint64_t, bool>{0, true}, {5000, false}}) {
    d.cost_micro = micro;
    d.cost_known = known;
    EXPECT_TRUE(live_check_skill_lines(d, 80)[0].right.empty());
  }
}

TEST(SkillCards, CreditsToTheNearestThousandth) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1'234'567, "1.235"}, {1'234'499, "1.234"}, {500, "0.001"}, {499, "0.000"}, {2'000'000, "2.000"}};
  for (const auto& [micro, words] : cases) EXPECT_EQ(credits_three_places(micro), words) << micro;
}

TEST(SkillCards, DraftingBegunAndEndedGiveNoCard) {
  EXPECT_TRUE(live_check_skill_lines(sc_report(SkillDraft::Kind::Drafting), 80).empty());
  EXPECT_TRUE(live_check_skill_lines(sc_report(SkillDraft::Kind::Ended), 80).empty());
}

}  // namespace
}  // namespace tovrin::tui::rozadu
