// The second look's sheet in its three heads, its rounding and its credits.
#include "cli/session/second_look_sheet.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui::rozadu {
namespace {

TEST(SecondLookSheet, HeadRowsAndCostAsTheFactsSay) {
  struct Case {
    worker_events::SecondLookEntry facts;
    std::string head, cost, last;
  };
  const Case cases[] = {
      {{false, 0, 9951, 0, false, false, true},
       "off: a helper that reads each turn's last steps and flags what tovrin code might have missed",
       "its cost: up to about 10,000 tokens a turn, of the model's time; no credits here",
       "/second-look on turns it on for this task; it's off for everyone until measuring shows it helps"},
      {{true, 1234567, 12499, 250000, true, true, false},
       "on for this task: after each turn that used tools, a helper reads its last steps and flags what might be missed",
       "its cost: about 12,000 tokens a turn like your last, 1.235 credits here; at most a quarter of what's left of the "
       "budget, 0.250 credits",
       "/second-look off turns it off"},
      {{false, 0, 20, 0, false, false, false}, "off: no second look after your turns",
       "its cost: up to about 100 tokens a turn, of the model's time; no credits here",
       "/second-look on turns it on for this task; it's off for everyone until measuring shows it helps"},
  };
  for (const Case& c : cases) {
    const InfoSheet sheet = second_look_sheet(c.facts);
    EXPECT_EQ(sheet.label, "SECOND LOOK");
    EXPECT_EQ(sheet.text, c.head);
    ASSERT_GE(sheet.lines.size(), 2u);
    EXPECT_EQ(sheet.lines[sheet.lines.size() - 2].first, c.cost);
    EXPECT_EQ(sheet.lines.back().first, c.last);
    // Only the last row, the way to switch it, carries the detail flag.
    for (std::size_t i = 0; i + 1 < sheet.lines.size(); ++i) EXPECT_FALSE(sheet.lines[i].second) << sheet.lines[i].first;
    EXPECT_TRUE(sheet.lines.back().second);
    EXPECT_EQ(sheet.lines.size(), c.facts.on || c.facts.explain ? 3u : 2u);
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
