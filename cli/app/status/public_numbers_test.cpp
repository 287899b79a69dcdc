// The public network's numbers in words and the night over the map's cities.
#include "cli/app/status/public_numbers.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::status {
namespace {

using central::ForestView;

constexpr std::uint64_t kNewYear2026 = 1'767'225'600;  // 1 Jan 2026 00:00 UTC

TEST(PublicNumbers, ComputersByKind) {
  struct Case {
    std::uint64_t birch, pine, oak;
    const char* words;
  } cases[] = {{1, 0, 0, "1 Mac, 0 NVIDIA, 0 others"},
               {2, 1, 1, "2 Macs, 1 NVIDIA, 1 other"},
               {0, 1'234'567, 1'000, "0 Macs, 1,234,567 NVIDIA, 1,000 others"}};
  for (const auto& c : cases) EXPECT_EQ(public_network_tonight(c.birch, c.pine, c.oak), c.words);
}

TEST(PublicNumbers, AQuietNetworkHasFourRows) {
  ForestView f;
  f.awake = {1, 0, 0};
  EXPECT_EQ(public_network_numbers(f), (std::vector<PanelRow>{{"ONLINE", "1 computer: 1 Mac, 0 NVIDIA, 0 others"},
                                                              {"WORK", "0 jobs in the last hour"},
                                                              {"MODELS", "none online right now"},
                                                              {"LEDGER", "0 entries, none signed by the witnesses yet"}}));
}

TEST(PublicNumbers, ABusyNetwork) {
  ForestView f;
  f.awake = {1, 0, 2};
  f.evergreen = 2;
  f.regions = {{"de", 2}, {"XX", 1}, {"us", 1'500}};
  f.jobs_last_hour = 1;
  f.models = {{"org/Qwen3-8B-GGUF", "small", 1, 0, 5}, {"big\x1b[31m", "big", 2, 3, 9}};
  f.ledger_size = 12'345;
  f.ring = 4;
  EXPECT_EQ(public_network_numbers(f),
            (std::vector<PanelRow>{{"ONLINE", "3 computers: 1 Mac, 0 NVIDIA, 2 others · 2 always-on"},
                                   {"WHERE", "Germany 2 · XX 1 · the US 1,500"},
                                   {"WORK", "1 job in the last hour"},
                                   {"MODELS", "Qwen3 8B · 1 computer"},
                                   {"", "big[31m · 2 computers · 3 credits per million tokens read, 9 written"},
                                   {"LEDGER", "12,345 entries · the witnesses sign them in batches"}}));
  EXPECT_EQ(public_network_screen(f, kNewYear2026),
            "It's night in New York, Berlin and Bengaluru.\n"
            "Online: 3 computers: 1 Mac, 0 NVIDIA, 2 others, 2 always-on.\n"
            "Where: Germany 2, XX 1, the US 1,500.\n"
            "Work: 1 job in the last hour.\n"
            "Models: Qwen3 8B, 1 computer.\n"
            "Also: big[31m, 2 computers, 3 credits per million tokens read, 9 written.\n"
            "Ledger: 12,345 entries, the witnesses sign them in batches.\n");
}

TEST(NightCities, TheSunOverTheCities) {
  // Noon at the equinox: the Sun stands high over the Gulf of Guinea and is
  // down at the far side of the Earth.
  const std::uint64_t equinox_noon = 1'774'008'000;  // 20 Mar 2026 12:00 UTC
  EXPECT_GT(sun_altitude_degrees(0, 0, equinox_noon), 80.0);
  EXPECT_LT(sun_altitude_degrees(0, 180, equinox_noon), -80.0);
  // New Year's midnight in London: night from Bengaluru west to New York, day
  // from Singapore east to San Francisco.
  EXPECT_EQ(night_cities(kNewYear2026),
            (std::vector<std::string_view>{"Delhi", "Mumbai", "Bengaluru", "Nairobi", "Lagos", "Berlin", "London",
                                           "São Paulo", "New York"}));
  EXPECT_EQ(night_city_words(kNewYear2026), "night in New York, Berlin and Bengaluru");
  EXPECT_EQ(public_network_screen(std::nullopt, kNewYear2026),
            "It's night in New York, Berlin and Bengaluru.\n"
            "The public network's numbers aren't in yet: tovrin' server didn't answer.\n");
}

// How many cities are in night decides the words: two are joined by "and", three
// by a comma and "and", and of five only the westernmost, the middle one and
// the easternmost are named, west to east.
TEST(NightCities, TheWordsNameTwoOrThreeCitiesWestToEast) {
  const struct {
    std::uint64_t seconds;  // early on 1 Jan 2026
    std::size_t in_night;
    std::string words;
  } cases[] = {
      {1'767'254'400, 2, "night in San Francisco and New York"},
      {1'767'252'600, 3, "night in San Francisco, New York and São Paulo"},
      {1'767'246'300, 5, "night in San Francisco, São Paulo and Berlin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(night_cities(c.seconds).size(), c.in_night) << c.seconds;
    EXPECT_EQ(night_city_words(c.seconds), c.words) << c.seconds;
    EXPECT_TRUE(public_network_screen(std::nullopt, c.seconds).starts_with("It's " + c.words + ".\n")) << c.seconds;
  }
}

TEST(NightCities, DotsBecomeCommas) {
  EXPECT_EQ(dots_to_commas("a · b · c"), "a, b, c");
  EXPECT_EQ(dots_to_commas("a·b ·c"), "a·b ·c");
  EXPECT_EQ(dots_to_commas(""), "");
}

}  // namespace
}  // namespace tovrin::app::status
