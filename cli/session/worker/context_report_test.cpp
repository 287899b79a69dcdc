// The context report's card and the budget's words.
#include "cli/session/worker/context_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrin::tui::rozadu {
namespace {

using Line = std::pair<std::string, bool>;

ContextReportFacts report_base() {
  ContextReportFacts f;
  f.window = 32768;
  f.next_prompt = 1200;
  f.clearing_point = 14000;
  f.half_clearing = 7000;
  f.summary_point = 20000;
  return f;
}

TEST(ContextReport, ANewSessionHasTheTitleThePointsAndNothingToDo) {
  const ContextReport r = context_report(report_base());
  EXPECT_EQ(r.title, "the next prompt is about 1,200 tokens, of the 32,768 the model can hold");
  EXPECT_THAT(r.lines,
              ::testing::ElementsAre(
                  Line{"a step normally reads at most 14,000, the clearing point: past that, older results are cleared "
                       "in batches, and past 20,000, the summary point, the older steps are summarised",
                       false},
                  Line{"nothing to do yet", true}));
}

TEST(ContextReport, GroupsAdviceAndCache) {
  ContextReportFacts f = report_base();
  f.last_step = 3;
  f.last_read = 9000;
  f.last_pieces = std::vector<std::pair<std::string, std::uint64_t>>{
      {"tools", 1000}, {"yours", 200}, {"result", 5000}, {"pinned", 300}, {"cleared", 0}, {"rozadu", 2500}};
  f.steps_seen = 3;
  f.steps_reused = 2;
  f.reused_read = 8000;
  f.reused = 2000;
  const ContextReport r = context_report(f);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1], (Line{"step 3 read: tovrin code's 1,000 \u00b7 yours 500 \u00b7 results 5,000 \u00b7 added by "
                              "tovrin code 2,500",
                              true}));
  EXPECT_EQ(r.lines[2].first.substr(0, 52), "results of earlier steps take 55% of what a step rea");
  EXPECT_EQ(r.lines[3], (Line{"the computer answering reused 25% of what the last 2 steps read from its cache: 2,000 of "
                              "8,000 tokens, by its own count",
                              true}));
}

TEST(ContextReport, RulesAndSummaryAdviceAtTheirEdges) {
  struct Case {
    std::uint64_t rules, next, summary;
    std::size_t advice;
  } cases[] = {{1499, 100, 20000, 0}, {1500, 100, 20000, 1}, {0, 15000, 20000, 1}, {0, 14999, 20000, 0},
               {0, 15000, 0, 0}};
  for (const Case& c : cases) {
    ContextReportFacts f = report_base();
    f.rules = std::pair<std::uint64_t, bool>{c.rules, false};
    f.next_prompt = c.next;
    f.summary_point = c.summary;
    const ContextReport r = context_report(f);
    std::size_t advice = 0;
    for (const Line& l : r.lines) advice += (!l.second && l.first.find("clearing point:") == std::string::npos) ? 1 : 0;
    EXPECT_EQ(advice, c.advice) << c.rules << " " << c.next << " " << c.summary;
  }
  ContextReportFacts f = report_base();
  f.steps_seen = 1;
  EXPECT_EQ(context_report(f).lines.back().first,
            "where it runs doesn't say how much of what a step reads the computer answering reused from its cache");
}

// The results advice: a step that read at least half the clearing point,
// half of it or more results. A step that read nothing gets no advice, even
// where the clearing point is too small to have a half.
TEST(ContextReport, ResultsAdviceAtItsEdges) {
  struct Case {
    std::uint64_t half, read, results;
    bool advice;
  } cases[] = {{7000, 7000, 3500, true},  {7000, 7000, 3499, false}, {7000, 6999, 6999, false},
               {0, 10, 5, true},          {0, 0, 0, false}};
  for (const Case& c : cases) {
    ContextReportFacts f = report_base();
    f.half_clearing = c.half;
    f.last_read = c.read;
    f.last_pieces = std::vector<std::pair<std::string, std::uint64_t>>{{"result", c.results},
                                                                      {"tools", c.read - c.results}};
    bool advice = false;
    for (const Line& l : context_report(f).lines) advice = advice || l.first.starts_with("results of earlier steps");
    EXPECT_EQ(advice, c.advice) << c.half << " " << c.read << " " << c.results;
  }
}

TEST(ContextReport, BudgetWords) {
  EXPECT_EQ(budget_words(1'500'000), "up to 1.5 credits");
  EXPECT_EQ(budget_words(std::nullopt), "no credits where the task runs");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
