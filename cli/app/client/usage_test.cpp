#include "cli/app/client/usage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovrin::app {
namespace {

TEST(StepCost, PricesEachKindOfToken) {
  struct Case {
    std::uint64_t read, written;
    std::optional<std::uint64_t> cached, cache_written;
    PlacePrices prices;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      // 800 × 3 + 200 × 0.3 + 100 × 15
      {1000, 100, 200, std::nullopt, {3, 15, 0.3, std::nullopt}, 3960},
      // cached beyond read counts as read: nothing plain
      {1000, 0, 5000, std::nullopt, {3, 15, 0.5, std::nullopt}, 500},
      // cache-written tokens without their own price cost the input price
      {1000, 0, std::nullopt, 400, {2, 0, std::nullopt, std::nullopt}, 2000},
      {1000, 0, 100, 400, {1, 0, 0, 10}, 500 + 4000},
      // cache_written never counts more than what is left after the cached tokens
      {1000, 0, 900, 400, {1, 0, 0, 10}, 1000},
      // halves round away from zero; below a half rounds down
      {1, 0, std::nullopt, std::nullopt, {2.5, 0, std::nullopt, std::nullopt}, 3},
      {1, 0, std::nullopt, std::nullopt, {2.4999, 0, std::nullopt, std::nullopt}, 2},
      // negative prices give 0; a cost beyond the largest count is the largest
      {10, 0, std::nullopt, std::nullopt, {-1, 0, std::nullopt, std::nullopt}, 0},
      {1, 0, std::nullopt, std::nullopt, {1e30, 0, std::nullopt, std::nullopt},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    agent::StepUsage u;
    u.read = c.read;
    u.written = c.written;
    u.cached = c.cached;
    u.cache_written = c.cache_written;
    u.thinking = 1'000'000;  // never priced
    step_cost_from_prices(c.prices, u);
    EXPECT_EQ(u.micro_usd, c.want) << c.read << " " << c.prices.input;
  }
  agent::StepUsage u;
  u.read = 5;
  step_cost_from_prices(std::nullopt, u);
  EXPECT_EQ(u.micro_usd, std::nullopt);
}

TEST(SettlementSummary, NineKeysInAlphabeticalOrder) {
  rings::Settlement s;
  s.job = "job-1";
  s.prompt_tokens = 10;
  s.completion_tokens = 20;
  s.thinking_tokens = 3;
  s.fee = 15;
  s.charged = 999;
  s.settle_ledger_index = 77;
  s.termination = "complete";
  s.basis = "counted";
  EXPECT_EQ(step_settlement_json("m", std::nullopt, s).dump(),
            R"({"basis":"counted","fee":15,"id":"job-1","model":"m","read":10,"species":null,)"
            R"("termination":"complete","thinking":3,"written":20})");
  EXPECT_EQ(step_settlement_json("m", "pine", s)["species"], "pine");
}

}  // namespace
}  // namespace tovrin::app
