#include "cli/app/settings/command_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/run.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;

TEST(CommandHelpers, TimesOfDayAndTheirRanges) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> ends = {
      {" 07:05 ", 425}, {"7:5", 425}, {"+7:05", 425}, {"9", 540}, {"0:0", 0}, {"23:59", 1439},
      {"7:-5", std::nullopt}, {"24:00", std::nullopt}, {"9:60", std::nullopt}, {"", std::nullopt},
      {"7:", std::nullopt}, {"+", std::nullopt}, {"a:00", std::nullopt}, {"99999999999:00", std::nullopt},
      {"7 :05", std::nullopt},
  };
  for (const auto& [text, minutes] : ends) EXPECT_EQ(clock_minutes(text), minutes) << text;
  using Range = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<std::pair<std::string, Range>> ranges = {
      {"22:00-07:00", std::pair(1320u, 420u)}, {"23-8", std::pair(1380u, 480u)},
      {"08:00 - 17:00", std::pair(480u, 1020u)}, {"9-9", std::nullopt}, {"8:00-8:00", std::nullopt},
      {"22:00", std::nullopt}, {"24:00-06:00", std::nullopt}, {"1-2-3", std::nullopt},
  };
  for (const auto& [text, range] : ranges) EXPECT_EQ(clock_range(text), range) << text;
}

TEST(CommandHelpers, PauseLengths) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"45", 2700},        {"+45", 2700},      {"90m", 5400},       {"90M", 5400},        {"1h30m", 5400},
      {" 2h ", 7200},      {"1d", 86400},      {"10s", 10},         {"1h1h", 7200},       {"0", std::nullopt},
      {"0m", std::nullopt}, {"10x", std::nullopt}, {"1h 30m", std::nullopt}, {"1.5h", std::nullopt},
      {"h", std::nullopt}, {"1h30", std::nullopt}, {"-5m", std::nullopt}, {"+1h", std::nullopt},
      {"", std::nullopt},  {"307445734561825861", std::nullopt},  // × 60 passes 64 bits
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(pause_seconds(text), seconds) << text;
}

TEST(CommandHelpers, SizesDatesAndNames) {
  EXPECT_EQ(gigabytes_text(0), "0.0 GB");
  EXPECT_EQ(gigabytes_text(1'500'000'000), "1.5 GB");
  EXPECT_EQ(catalog_file("/h"), fs::path("/h/code/catalog.json"));
  EXPECT_EQ(date_text_of_days(0), "1970-01-01");
  EXPECT_EQ(date_text_of_days(11'016), "2000-02-29");
  EXPECT_EQ(date_text_of_days(20'819), "2027-01-01");
  EXPECT_EQ(today_text().size(), 10u);
  EXPECT_TRUE(is_plain_name("org/model", '/'));
  EXPECT_FALSE(is_plain_name("org/model"));
  EXPECT_TRUE(is_plain_name("model-Q4_K_M.gguf"));
  EXPECT_FALSE(is_plain_name("mod\u00e8le"));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_FALSE(is_plain_name("a b"));
  EXPECT_EQ(remove_white_space(" 1\t10 GB\u00a0\u3000x\n"), "110GBx");
  EXPECT_EQ(remove_white_space("caf\u00e9"), "caf\u00e9");
}

TEST(CommandHelpers, FolderHoldsAPathThroughItsLinks) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "blob", "x");
  fs::create_directories(dir.path() / "snap");
  fs::create_symlink("../blob", dir.path() / "snap" / "model.gguf");
  const fs::path blob = fs::canonical(dir.path() / "blob");
  EXPECT_TRUE(folder_holds_path(dir.path() / "snap", blob));
  EXPECT_FALSE(folder_holds_path(dir.path() / "snap", dir.path() / "other"));
  EXPECT_FALSE(folder_holds_path(dir.path() / "missing", blob));
}

}  // namespace
}  // namespace tovrin::app
