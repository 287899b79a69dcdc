// Where two attempts run decides whether they run at once, and the sentence
// that tells the person.
#include "cli/session/worker/attempts_commands.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui::rozadu {
namespace {

TEST(TwoAttemptsHowTheyRun, ByThePlaceOfTheTask) {
  const struct {
    std::optional<std::string> place;
    std::optional<std::uint64_t> serving;
    bool at_once;
    const char* starts;
  } cases[] = {
      {std::nullopt, std::nullopt, true, "Both run at once on the public network"},
      {"this computer", std::nullopt, false, "They run one after the other on this computer"},
      {"your server home", std::nullopt, false, "They run one after the other on your server"},
      {"provider anthropic", std::nullopt, true, "Both run at once on Anthropic: its API takes several"},
      {"grove lab", 3, true, "Both run at once in private group lab, each on a computer of its own (3 serve"},
      {"grove lab", 1, false, "They run one after the other in private group lab: one computer serves"},
      {"grove lab", std::nullopt, false, "They run one after the other in private group lab"},
  };
  for (const auto& c : cases) {
    auto [at_once, text] = attempts_how_they_run(c.place, c.serving);
    EXPECT_EQ(at_once, c.at_once) << c.place.value_or("none");
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
