// Small shared functions.
#include "cli/agent/turn/small.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;

TEST(Small, TimesWords) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "no times"}, {1, "once"}, {2, "twice"}, {3, "3 times"}};
  for (const auto& [count, words] : cases) EXPECT_EQ(times_words(count), words);
}

TEST(Small, WslFacts) {
  struct Case {
    std::string_view release;
    std::optional<std::string_view> name;
    std::optional<WslFacts> facts;
  };
  const Case cases[] = {
      {"4.4.0-19041-Microsoft\n", std::nullopt, WslFacts{std::nullopt, 1}},
      {"5.15.90.1-microsoft-standard-WSL2", std::nullopt, WslFacts{std::nullopt, 2}},
      {"6.1.0-18-amd64", std::string_view("Ubuntu"), WslFacts{std::string("Ubuntu"), 2}},
      {"6.1.0-18-amd64", std::string_view("   "), std::nullopt},
      {"6.1.0-18-amd64", std::nullopt, std::nullopt},
      {"-Microsoft", std::nullopt, WslFacts{std::nullopt, 1}},
      {"x-Microsoft", std::nullopt, WslFacts{std::nullopt, 1}},
      {"Microsoft", std::nullopt, WslFacts{std::nullopt, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(wsl_facts_from(c.release, c.name), c.facts) << c.release;
}

TEST(Small, WindowEventsEndWithTheirOrigin) {
  const std::string line = event_json_from_window(turn_note_info("hi"));
  EXPECT_EQ(line, R"({"type":"note","level":"info","message":"hi","origin":"window"})");
}

TEST(Small, DiffLineItems) {
  EXPECT_FALSE(diff_line_item({DiffChange::Kind::equal, "same\n"}));
  EXPECT_EQ(diff_line_item({DiffChange::Kind::remove, "old\r\n"}), (EditLine{'-', std::nullopt, "old"}));
  EXPECT_EQ(diff_line_item({DiffChange::Kind::insert, "new\n\n"}), (EditLine{'+', std::nullopt, "new"}));
}

TEST(Small, JsonStringEntries) {
  EXPECT_EQ(json_string_entry("PATH", json::Json("/bin")), (std::pair<std::string, std::string>{"PATH", "/bin"}));
  EXPECT_FALSE(json_string_entry("N", json::Json(3)));
  EXPECT_FALSE(json_string_entry("N", json::Json()));
}

}  // namespace
}  // namespace tovrin::agent
