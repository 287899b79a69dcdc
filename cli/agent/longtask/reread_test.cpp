// Which lately changed files are read again after a summary, and how much of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "cli/agent/longtask/reread.hpp"
#include "cli/agent/turn/budget.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

TEST(Reread, TheNewestDistinctExistingFilesAreChosenFiveAtMost) {
  tovrin::testing::TempDir dir;
  for (const char* name : {"a", "b", "c", "d", "e", "f", ".env"}) tovrin::testing::write_file(dir.path() / name, "x\n");
  fs::create_directories(dir.path() / "folder");
  // Oldest first, as the changes came; "gone" no longer exists.
  const std::vector<std::string> changes = {"a", "b", "./c", "c", "gone", "d", ".env", "folder", "e", "f", "c", "f"};
  EXPECT_EQ(reread_pick_files(changes, dir.path()), (std::vector<std::string>{"f", "c", "e", "d", "b"}));
  EXPECT_TRUE(reread_pick_files({"gone", ".env"}, dir.path()).empty());
}

TEST(Reread, TheRoomIsHalfWhatIsLeftBeforeTheSummaryPointAndAQuarterOfAPieceAtMost) {
  ContextBudget b;
  b.piece_limit = 3200;
  b.compact_point = 4000;
  EXPECT_EQ(reread_room(b, 3000), 500u);
  EXPECT_EQ(reread_room(b, 1000), 800u);  // a quarter of the piece limit
  EXPECT_EQ(reread_room(b, 4000), 0u);
  EXPECT_EQ(reread_room(b, 9000), 0u);
}

TEST(Reread, LinesPerFileAreSharedAndKeptBetween20And250) {
  const std::vector<std::tuple<std::uint64_t, std::size_t, std::uint32_t>> cases = {
      {0, 1, 20},       // no room still reads 20 lines, which then can't fit
      {800, 5, 20},     // 60 lines for five files: the floor, not 12
      {4000, 2, 150},   // 300 lines for two
      {40000, 1, 250},  // the ceiling
      {20, 3, 20},      // fewer lines than files
  };
  for (const auto& [room, files, lines] : cases)
    EXPECT_EQ(reread_lines_per_file(room, files), lines) << room << " " << files;
}

}  // namespace
}  // namespace tovrin::agent
