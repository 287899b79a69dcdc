// The runner's place and credit commands: what each line sends to the worker,
// and the words of /credits and /budget.
#include "cli/tui/rozadu/place_lines.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui::rozadu {
namespace {

SessionState place_lines_state(std::string place, std::uint64_t budget, std::uint64_t spent) {
  StatusFacts facts;
  facts.budget = budget;
  facts.spent = spent;
  return session_state_new("ready", std::move(place), "stub-model", facts, false);
}

TEST(PlaceLines, CreditsSayWhoChargesByTheKindOfPlace) {
  struct Case {
    std::string place;
    std::uint64_t spent, dollars;
    std::string said;
  };
  const Case cases[] = {
      {"your server lab", 0, 0,
       "this task runs on your server · lab: tovrin charges nothing for its steps there and shows no price"},
      {"this computer", 1'500'000, 0,
       "this task runs on this computer: tovrin charges nothing for its steps there and shows no price; it spent 1.5 "
       "credits before it moved there"},
      {"provider anthropic", 0, 12'340'000,
       "this task runs on Anthropic, billed to your key: about $12.34 so far, an estimate from the catalog's prices; "
       "tovrin charges nothing"},
      {"Dozovo", 250'000, 0, "this task has spent 0.25 of its 5 credits; tovrin credits lists every entry"},
  };
  for (const Case& c : cases) {
    SessionState s = place_lines_state(c.place, 5'000'000, c.spent);
    s.estimate_micro_dollars = c.dollars;
    EXPECT_EQ(credits_line_text(s), c.said) << c.place;
  }
}

TEST(PlaceLines, BudgetTakesOnlyAPositiveAmountAboveWhatIsSpent) {
  struct Case {
    std::string typed;
    std::optional<std::uint64_t> sent;
    std::string notice;
  };
  const Case cases[] = {
      {"", std::nullopt, "12.000 of 20 credits spent; /budget N sets it"},
      {"0", std::nullopt, "/budget takes credits, as /budget 10"},
      {"-5", std::nullopt, "/budget takes credits, as /budget 10"},
      {"nan", std::nullopt, "/budget takes credits, as /budget 10"},
      {"inf", std::nullopt, "/budget takes credits, as /budget 10"},
      {"ten", std::nullopt, "/budget takes credits, as /budget 10"},
      {"10", std::nullopt, "12.000 credits are spent already; give more than that"},
      {"12", std::nullopt, "12.000 credits are spent already; give more than that"},
      {"1e2", 100'000'000, "the budget is 100 credits"},
      {"12.5", 12'500'000, "the budget is 12.5 credits"},
      {"1e300", std::numeric_limits<std::uint64_t>::max(), ""},
  };
  for (const Case& c : cases) {
    SessionState s = place_lines_state("Dozovo", 20'000'000, 12'000'000);
    std::optional<SessionCommand> sent = budget_line_command(s, c.typed);
    ASSERT_EQ(sent.has_value(), c.sent.has_value()) << c.typed;
    if (sent) {
      EXPECT_EQ(sent->tag, CommandTag::SetBudget);
      EXPECT_EQ(sent->number, c.sent) << c.typed;
      EXPECT_EQ(s.budget_micro, *c.sent);
    }
    if (!c.notice.empty()) EXPECT_EQ(s.notice.value_or(""), c.notice) << c.typed;
  }
}

TEST(PlaceLines, ModelGroupAndPublicLinesBecomeTheWorkersCommands) {
  SessionState s = place_lines_state("your server lab", 0, 0);
  auto listed = model_line_command(s, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tag, CommandTag::Model);
  EXPECT_EQ(listed->text, "");
  auto named = model_line_command(s, "  coder large ");
  EXPECT_EQ(named->text, "coder large");
  auto added = model_line_command(s, " add    http://10.0.0.2:8080/v1   --window 8192");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->tag, CommandTag::AddServer);
  EXPECT_EQ(added->text, "http://10.0.0.2:8080/v1   --window 8192");
  EXPECT_FALSE(model_line_command(s, "add"));
  EXPECT_TRUE(s.notice->starts_with("/model add ADDRESS adds your server"));
  EXPECT_FALSE(model_line_command(s, "allow  "));
  EXPECT_EQ(*s.notice, "/model allow NAME allows your server by its name, as /model lists it");

  auto group = group_line_command(s, " family  more");
  EXPECT_EQ(group->tag, CommandTag::Group);
  EXPECT_EQ(group->text, "family");
  auto card = public_line_command(s, "");
  EXPECT_EQ(card->byte, 0);
  auto now = public_line_command(s, " yes ");
  EXPECT_EQ(now->byte, 1);
  EXPECT_FALSE(public_line_command(s, "please"));
  EXPECT_EQ(*s.notice, "/public says what moving sends and may cost; /public yes moves the task");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
