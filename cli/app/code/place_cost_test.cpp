// The cost and about words of a model at a place, and the session's place words.
#include <gtest/gtest.h>

#include "cli/app/code/place_words.hpp"

namespace tovrin::app::code {
namespace {

using tui::rozadu::PlaceModel;
using tui::rozadu::ServerFacts;

TEST(PlaceCost, DollarsAndWindowsInWords) {
  const std::vector<std::pair<std::uint64_t, std::string>> dollars = {
      {0, "free"}, {1'000, "$1"}, {3'000, "$3"}, {150, "$0.15"}, {1'250, "$1.25"}, {75, "$0.075"}, {12'345'678, "$12345.678"}};
  for (const auto& [v, words] : dollars) EXPECT_EQ(dollars_per_million(v), words) << v;
  EXPECT_EQ(window_k_words(131'072), "131k");
  EXPECT_EQ(window_k_words(999), "0k");
}

TEST(PlaceCost, WhatAModelCostsAtEachKindOfPlace) {
  PlaceModel priced = PlaceModel::named("m");
  priced.dollar_prices = std::pair{0ull, 15'000ull};
  priced.credit_prices = std::pair{2ull, 8ull};
  const PlaceModel bare = PlaceModel::named("m");
  struct Case {
    Place place;
    const PlaceModel* model;
    std::pair<std::string, std::string> words;
  };
  const std::vector<Case> cases = {
      {Place{Place::Kind::ProviderApi, "anthropic"}, &priced, {"dollars", "free / $15 a million tokens, an estimate"}},
      {Place{Place::Kind::ProviderApi, "anthropic"}, &bare, {"dollars", "billed to your key"}},
      {Place{Place::Kind::PublicNetwork, ""}, &priced, {"credits", "2 / 8 credits a million tokens"}},
      {Place{Place::Kind::PublicNetwork, ""}, &bare, {"credits", "credits, as the public network prices it"}},
      {Place{Place::Kind::YourServer, "lab"}, &priced, {"free", "free"}},
      {Place{Place::Kind::PrivateGroup, "home"}, &bare, {"free", "free"}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_cost_words(c.place, *c.model), c.words) << place_label_of(c.place);
}

TEST(PlaceCost, WhoRunsAPlaceAfterTheTaskMoved) {
  PlaceModel server = PlaceModel::named("m");
  server.server_facts = ServerFacts{std::string("set by you"), std::string("the lab's admins"), std::string("it sleeps at night")};
  server.window = 32'768;
  EXPECT_EQ(place_about_lines(Place{Place::Kind::YourServer, "lab"}, server),
            (std::vector<std::string>{"The lab's admins. tovrin charges nothing there and shows no price.",
                                      "Its window, 32k, is the one you set.", "it sleeps at night."}));
  PlaceModel unknown = PlaceModel::named("m");
  unknown.server_facts = ServerFacts{std::string("set by you"), std::nullopt, std::nullopt};  // no window: no window line
  EXPECT_EQ(place_about_lines(Place{Place::Kind::YourServer, "lab"}, unknown),
            (std::vector<std::string>{"tovrin can't see where it runs or who reads it. tovrin charges nothing there and "
                                      "shows no price."}));
  PlaceModel priced = PlaceModel::named("m");
  priced.dollar_prices = std::pair{3'000ull, 15'000ull};
  const auto provider = place_about_lines(Place{Place::Kind::ProviderApi, "anthropic"}, priced);
  ASSERT_EQ(provider.size(), 2u);
  EXPECT_EQ(provider[0], "Each step goes to Anthropic's API under your key, and Anthropic reads it by its own terms. tovrin "
                         "charges nothing; Anthropic bills your key.");
  EXPECT_EQ(provider[1], "Its price, from the catalog: $3 a million tokens read, $15 written. The cost tovrin code shows "
                         "is an estimate from these.");
  EXPECT_TRUE(place_about_lines(Place{Place::Kind::PublicNetwork, ""}, priced).empty());
  EXPECT_EQ(place_description(Place{Place::Kind::ProviderApi, "acme"}), "on acme");
  EXPECT_EQ(place_kind_words(Place{Place::Kind::YourServer, " lab "}), "your server \u00b7 lab");
}

// A place's label, its words for the screen and its description: the direct
// places read as their labels' words do, a label that names no place is kept.
TEST(PlaceWords, LabelsKindWordsAndDescriptionsOfEveryKind) {
  struct Case {
    Place place;
    std::string label, words, description;
  };
  const std::vector<Case> cases = {
      {{Place::Kind::PublicNetwork, ""}, "Dozovo", "the public network", "in the public network"},
      {{Place::Kind::PrivateGroup, "home"}, "grove home", "private group home", "in private group home"},
      {{Place::Kind::ThisComputer, ""}, "this computer", "this computer", "on this computer"},
      {{Place::Kind::YourServer, "lab"}, "your server lab", "your server \u00b7 lab", "on your server \u00b7 lab"},
      {{Place::Kind::YourServer, "  "}, "your server   ", "your server   ", "on your server   "},
      {{Place::Kind::ProviderApi, "openrouter"}, "provider openrouter", "OpenRouter", "on OpenRouter"},
      {{Place::Kind::ProviderApi, " xai "}, "provider  xai ", "xAI", "on xAI"},
      {{Place::Kind::ProviderApi, "OPENAI"}, "provider OPENAI", "OPENAI", "on OPENAI"},
      {{Place::Kind::ProviderApi, "my relay"}, "provider my relay", "provider my relay", "on provider my relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(place_label_of(c.place), c.label);
    EXPECT_EQ(place_kind_words(c.place), c.words);
    EXPECT_EQ(place_description(c.place), c.description);
  }
}

}  // namespace
}  // namespace tovrin::app::code
