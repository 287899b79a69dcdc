// Finding the engine runtime's native log below its runtime folder.
#include <gtest/gtest.h>

#include "cli/app/hosting/engine_trouble.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;

TEST(EngineNativeLog, EachEntryNamesItsLogAndTheNewestChangedOneIsFound) {
  testing::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime / "a" / "logs");
  testing::write_file(runtime / "plain", "not a folder");
  // A plain file still yields a path below it, which names no file.
  EXPECT_EQ(engine_native_log_path(fs::directory_entry(runtime / "plain")), runtime / "plain" / "logs" / "brindle-native.log");
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  EXPECT_EQ(engine_native_log_newest(dir.path(), before), std::nullopt);
  testing::write_file(runtime / "a" / "logs" / "brindle-native.log", "loaded");
  EXPECT_EQ(engine_native_log_newest(dir.path(), before), runtime / "a" / "logs" / "brindle-native.log");
}

}  // namespace
}  // namespace tovrin::app::hosting
