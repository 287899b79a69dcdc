// Short model names, the statusline check and the config command's value readers.
#include "cli/app/settings/setting_words.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/app/commands/config_command.hpp"

namespace tovrin::app {
namespace {

TEST(ShortModelName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unsloth/Qwen3-8B-GGUF:Q4_K_M", "Qwen3 8B"},
      {"qwen3:8b", "qwen3:8b"},
      {"meta-llama/Llama-3.1-70b-Instruct", "Llama-3.1 70B"},
      {"7B-model", "7B-model"},
      {"org/Mistral-Small-gguf-GGUF", "Mistral-Small"},
      {"org/X-gguf-GGUF-gguf", "X-gguf-GGUF"},
      {"gpt-4o", "gpt-4o"},
      {"a/b/Phi-3.8bb", "Phi 3.8BB"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(short_model_name(id), want) << id;
}

TEST(ConfigValues, OnOffNumbersAndPoints) {
  EXPECT_EQ(parse_on_off("notify", " YES "), true);
  EXPECT_EQ(parse_on_off("notify", "False"), false);
  EXPECT_EQ(parse_on_off("notify", " Maybe ").error().text(), "notify is on or off, not maybe");
  EXPECT_EQ(*parse_positive_number("power.watts", " 120 "), 120.0);
  EXPECT_EQ(*parse_positive_number("power.watts", "+1e2"), 100.0);
  EXPECT_EQ(parse_positive_number("power.watts", "0").error().text(), "power.watts takes a number above 0");
  EXPECT_EQ(parse_positive_number("power.watts", "nan").error().text(), "power.watts takes a number above 0");
  EXPECT_EQ(parse_positive_number("power.watts", "1e400").error().text(), "power.watts takes a number above 0");
  EXPECT_EQ(parse_positive_number("power.watts", "1e-400").error().text(), "power.watts takes a number above 0");
  EXPECT_EQ(*parse_positive_number("power.price", ".5"), 0.5);
  EXPECT_EQ(parse_positive_number("power.watts", "+-5").error().message(), "power.watts takes a number, not +-5");
  for (std::string ok : {"70", "70%", "70 %", "+70", "10", "95%%"}) EXPECT_TRUE(parse_summary_point(ok)) << ok;
  for (std::string bad : {"9", "96", "70.5", "-70", "", "%", "256"}) EXPECT_FALSE(parse_summary_point(bad)) << bad;
}

// An old word is turned into the current one by the same call that says so.
TEST(ConfigValues, OldWordsAreTurnedAndNoted) {
  struct Case {
    std::string word, verb, current, note;
  };
  const std::vector<Case> cases = {
      {"view", "set", "colours",
       "(-_-)  now tovrin config set colours: tovrin config set view works until the next version\n"},
      {"grove", "unset", "group",
       "(-_-)  now tovrin config unset group: tovrin config unset grove works until the next version\n"},
      {"Colours", "set", "Colours", ""},
      {"colours", "set", "colours", ""},
  };
  for (const auto& c : cases) {
    std::FILE* notes = std::tmpfile();
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(config_key_current(c.word, c.verb, notes), c.current) << c.word;
    std::rewind(notes);
    std::string said;
    for (int ch; (ch = std::fgetc(notes)) != EOF;) said += char(ch);
    std::fclose(notes);
    EXPECT_EQ(said, c.note) << c.word;
  }
}

TEST(Statusline, Checks) {
  EXPECT_EQ(*statusline_setting_check("  a.sh "), "a.sh");
  EXPECT_FALSE(statusline_setting_check("a\rb"));
  EXPECT_TRUE(statusline_setting_check(std::string(2000, 'x')));
  // Characters, not bytes: 2,000 two-byte letters still fit.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(statusline_setting_check(wide));
  EXPECT_FALSE(statusline_setting_check(std::string(2001, 'x')));
}

}  // namespace
}  // namespace tovrin::app
