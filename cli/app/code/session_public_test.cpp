// The public network's model list as the session reads it.
#include "cli/app/code/session_public.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::code {
namespace {

TEST(PublicModelsRead, IdsWindowsAndPriceClassesWithTheDefaultFirst) {
  const auto body = json::parse_strict(R"({"data": [
      {"id": "small", "context_length": 8192, "price_class": "s"},
      {"id": "medium", "context_length": 0, "price_class": "m"},
      {"id": "large", "context_length": 4294967296, "price_class": "l"},
      {"context_length": 5, "price_class": "s"},
      {"id": "odd", "context_length": -3, "price_class": "xl"},
      {"id": "fraction", "context_length": 1.5}
  ]})");
  ASSERT_TRUE(body.has_value());
  const auto models = public_models_read(*body, std::string("large"));
  ASSERT_EQ(models.size(), 5u);  // the one without an id is skipped
  EXPECT_EQ(models[0].id, "large");  // the account's default model first
  EXPECT_EQ(models[0].window, std::nullopt);  // past 32 bits
  EXPECT_EQ(models[0].credit_prices, (std::pair<std::uint64_t, std::uint64_t>{30, 120}));
  EXPECT_EQ(models[1].id, "small");
  EXPECT_EQ(models[1].window, 8192u);
  EXPECT_EQ(models[1].credit_prices, (std::pair<std::uint64_t, std::uint64_t>{2, 6}));
  EXPECT_EQ(models[2].id, "medium");
  EXPECT_EQ(models[2].window, 0u);
  EXPECT_EQ(models[2].credit_prices, (std::pair<std::uint64_t, std::uint64_t>{8, 30}));
  EXPECT_EQ(models[3].id, "odd");
  EXPECT_EQ(models[3].window, std::nullopt);
  EXPECT_EQ(models[3].credit_prices, std::nullopt);
  EXPECT_EQ(models[4].window, std::nullopt);

  const auto none = json::parse_strict(R"({"object": "list"})");
  EXPECT_TRUE(public_models_read(*none, std::nullopt).empty());
  // A default the list doesn't hold changes nothing.
  EXPECT_EQ(public_models_read(*body, std::string("gone"))[0].id, "small");
}

}  // namespace
}  // namespace tovrin::app::code
