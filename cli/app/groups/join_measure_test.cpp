// The lines shown after a join's measuring, and measured.json as the join keeps it.
#include "cli/app/groups/join_measure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosting::Measured;
using hosting::ModelMeasured;

TEST(JoinMeasure, TheFirstLinesGiveTheTimeRoundedUpAndTheMemoryToATenth) {
  struct Case {
    std::chrono::nanoseconds since;
    std::uint64_t gpu;
    std::string time, memory;
  } cases[] = {
      {59'200ms, 24'000'000'000, "joined and measured in under a minute (60 s)", "24.0 GB"},
      {60s, 0, "joined and measured in 60 s", "0.0 GB"},
      {61'500ms, 7'949'999'999, "joined and measured in 62 s", "7.9 GB"},
      {3s, 7'950'000'000, "joined and measured in under a minute (3 s)", "8.0 GB"},
  };
  for (const auto& c : cases) {
    Measured m;
    m.gpu_bytes = c.gpu;
    auto lines = measure_report_lines(m, c.since);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.time);
    EXPECT_EQ(lines[1], "this computer's GPU may give models " + c.memory + " of its memory");
    EXPECT_EQ(lines[2], "it holds no model file to measure: it asks the group's computers");
  }
}

TEST(JoinMeasure, EachModelHasItsRatesOrItsReason) {
  Measured m;
  m.models = {
      {"qwen3:8b", "/m/a.gguf", 8192, 1234.9, 41.5, std::nullopt},
      {"big", "/m/b.gguf", 32768, 1235.0, 1999.4, std::nullopt},
      {"quiet", "/m/c.gguf", 8192, std::nullopt, std::nullopt, std::nullopt},
      {"half", "/m/d.gguf", 8192, 12.0, std::nullopt, "no engine here to run it"},
      {"huge", "/m/e.gguf", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"torn", "/m/f.gguf", std::nullopt, std::nullopt, std::nullopt, "its file's header can't be read"},
      {"od\x1b]0;x\adly", "/m/g.gguf", std::nullopt, std::nullopt, std::nullopt, "engine said \x1b[2Jno"},
  };
  auto lines = measure_report_lines(m, 1s);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "qwen3:8b: reads about 1,230 tokens a second and writes about 42, in a window of 8,192 tokens");
  EXPECT_EQ(lines[3], "big: reads about 1,240 tokens a second and writes about 1,999, in a window of 32,768 tokens");
  EXPECT_EQ(lines[4], "quiet: a window of 8,192 tokens; not measured: no engine answered");
  EXPECT_EQ(lines[5], "half: a window of 8,192 tokens; not measured: no engine here to run it");
  EXPECT_EQ(lines[6], "huge: it doesn't fit this computer with a window of 8,192 tokens");
  EXPECT_EQ(lines[7], "torn: its file's header can't be read");
  EXPECT_EQ(lines[8].find('\x1b'), std::string::npos) << lines[8];
  EXPECT_EQ(lines[8].find('\a'), std::string::npos) << lines[8];
}

TEST(JoinMeasure, TheFileIsWrittenWholeWithNullsKeptAndAbsentReasonsLeftOut) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "new" / "home";
  Measured m{1700000000000, 1234, 24000000000,
             {{"a", "/m/a.gguf", std::nullopt, std::nullopt, std::nullopt, "it doesn't fit"},
              {"b", "/m/b.gguf", 8192, 10.5, 2.0, std::nullopt}}};
  ASSERT_TRUE(write_measured_json(home, m));
  auto text = files::read_file(home / "measured.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, hosting::measured_json(m));
  auto back = hosting::measured_from_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_NE(text->find("\"window\": null"), std::string::npos) << *text;
  EXPECT_EQ(text->find("not_measured", text->find("\"b\"")), std::string::npos) << *text;
  // No model: an empty list, still written; nothing else left in the folder.
  ASSERT_TRUE(write_measured_json(home, Measured{}));
  EXPECT_NE(files::read_file(home / "measured.json")->find("\"models\": []"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  // A path that isn't UTF-8 can't be kept as text: refused, the old file left whole.
  Measured odd{1, 1, 1, {{"x", std::string("/m/\xff.gguf"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}}};
  auto refused = write_measured_json(home, odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_NE(files::read_file(home / "measured.json")->find("\"models\": []"), std::string::npos);
  // The home folder is made before the text is written, so a refused path
  // still leaves the folder there.
  const fs::path fresh = dir.path() / "fresh" / "home";
  ASSERT_FALSE(write_measured_json(fresh, odd));
  EXPECT_TRUE(fs::is_directory(fresh));
  struct stat made {};
  ASSERT_EQ(::stat(fresh.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(fresh / "measured.json"));
}

}  // namespace
}  // namespace tovrin::app::groups
