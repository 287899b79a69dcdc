// Which lately changed files are read again after a summary, and how much of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "cli/agent/longtask/reread.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/longtask_part.hpp"
#include "cli/agent/turn/rules_part.hpp"
#include "testing/agent/loop_test_support.hpp"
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

// A summary in a task: its changes are told as the runner tells them, and the
// files read again are those of the task's own list of changes.
class RereadTask : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    state->options.summary_reread = true;
    state->workspace.project = fs::canonical(dir.path());
  }
  void change(const std::string& path) {
    events::Edit edit;
    edit.path = path;
    turn_tell_change(*state, std::move(edit));
    std::string result;
    read_rules_for_tool_call(*state, "c", {path}, {}, result);
  }
  std::vector<std::string> reread_messages() const {
    std::vector<std::string> out;
    for (const json::Json& m : state->messages)
      if (m.value("tovrin_part", "") == "reread") out.push_back(m.value("content", ""));
    return out;
  }
  void summary_reads() {
    const Status done = runtime->block_on([](TurnState* s) -> Task<Status> {
      co_await context_after_summary_notes(*s);
      co_return Status{};
    }(state.get()));
    ASSERT_TRUE(done.has_value());
  }
};

TEST_F(RereadTask, OnlyAChangeToldAsOneKeepsItsPlaceInTheTaskList) {
  events::Edit passed_on;
  passed_on.path = "a.txt";
  turn_emit(*state, passed_on);
  EXPECT_TRUE(state->changed_in_order.empty()) << "the host's channel hands events on without reading them";
  events::Edit told;
  told.path = "b.txt";
  turn_tell_change(*state, told);
  EXPECT_EQ(state->changed_in_order, (std::vector<std::string>{"b.txt"}));
  std::vector<std::string> told_paths;
  for (const Event& e : this->events)
    if (const auto* edit = std::get_if<events::Edit>(&e)) told_paths.push_back(edit->path);
  EXPECT_EQ(told_paths, (std::vector<std::string>{"a.txt", "b.txt"})) << "both reach the host";
}

TEST_F(RereadTask, AFileChangedBeforeManyFilesSinceRemovedIsStillReadAgain) {
  struct Case {
    const char* name;
    int removed_since;  // distinct files changed after "kept.txt", gone by the summary
  };
  for (const Case& c : {Case{"a few since", 3}, Case{"more than twenty since", 24}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    tovrin::testing::write_file(dir.path() / "kept.txt", "still here\n");
    change("kept.txt");
    for (int i = 0; i < c.removed_since; ++i) change("gone" + std::to_string(i) + ".txt");
    summary_reads();
    const std::vector<std::string> read = reread_messages();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NE(read[0].find("== kept.txt ==\n"), std::string::npos) << read[0];
    EXPECT_NE(read[0].find("still here"), std::string::npos) << read[0];
    EXPECT_EQ(notes().back(), "info: read again after the summary: kept.txt");
  }
}

}  // namespace
}  // namespace tovrin::agent
