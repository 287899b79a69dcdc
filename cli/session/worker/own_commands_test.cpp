// What the model reads about a command the person ran: the status, the output
// cut as for its own commands, and the words for a command moved away.
#include <gtest/gtest.h>

#include "cli/agent/turn/state.hpp"
#include "cli/session/worker/own_commands.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string own_test_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(OwnCommandMessage, TheStatusAndTheOutputCutAsForTheModelsCommands) {
  EXPECT_EQ(own_command_message("ls", 0, "a.txt\n"), "(The person ran `ls` themselves: exit 0.)\na.txt\n");
  EXPECT_EQ(own_command_message("sleep 9", std::nullopt, ""), "(The person ran `sleep 9` themselves: no exit code.)\n");
  const std::string whole = own_test_lines(150);
  EXPECT_EQ(own_command_message("seq", 0, whole), "(The person ran `seq` themselves: exit 0.)\n" + whole);
  const std::string cut = own_command_message("seq", 0, own_test_lines(300));
  EXPECT_NE(cut.find("\nline 100\n("), std::string::npos) << cut;
  EXPECT_NE(cut.find(" lines left out; the whole output is kept)\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("\nline 150\n"), std::string::npos) << cut;
  EXPECT_NE(cut.find("line 300"), std::string::npos);
}

TEST(OwnCommandMessage, AMovedCommandSaysWhereItGoesOn) {
  EXPECT_EQ(own_command_moved_message("npm run dev", 42, "bg1", "ready on :3000\n"),
            "(The person ran `npm run dev` themselves, and moved it to the background after 42 s, as bg1, where it "
            "goes on. Its output so far:\nready on :3000\nRead run:bg1 for its newest output.)");
  EXPECT_TRUE(own_command_moved_message("x", 1, "bg2", "").find("(no output yet)\nRead run:bg2") != std::string::npos);
}

// Moving the command in front: refused in words with nothing in front or three
// commands running in the background; a move already asked succeeds again,
// whatever has started in the background since, and asks nothing more.
TEST(OwnCommandMove, TheLimitIsThreeAndASecondAskSucceedsWithoutASecondMove) {
  auto fill = [](agent::BackgroundCommandSet& table, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(table.add_if_room(agent::BackgroundCommandSet::NewCommand{
          "serve " + std::to_string(i), std::nullopt, agent::Clock::now(), std::chrono::seconds(60), "", false,
          Watch<agent::StopRequest>()}));
  };
  const std::string full = "make stays in front: 3 commands already run in the background, and /jobs stop ID ends one";
  struct Case {
    int running;
    bool in_front;
    bool moved;
    std::string words;
  };
  const Case cases[] = {
      {0, false, false, "nothing runs in front to move to the background"},
      {2, true, true, "make"},
      {3, true, false, full},
  };
  for (const Case& c : cases) {
    agent::BackgroundCommandSet background;
    fill(background, c.running);
    std::optional<agent::runner::RunningCommandWatch> watch;
    auto shared = std::make_shared<agent::runner::RunningCommands>();
    if (c.in_front) watch = agent::runner::watch_running_command(shared, "make");
    EXPECT_EQ(background_move_front(*shared, background), (std::pair<bool, std::string>{c.moved, c.words})) << c.running;
    if (watch) {
      EXPECT_EQ(agent::runner::watched_command_moved(*watch), c.moved) << c.running;
    }
  }
  // Asked with two running, then a third starts before the move is done: the
  // second ask still succeeds, and the one move stays asked.
  auto shared = std::make_shared<agent::runner::RunningCommands>();
  agent::BackgroundCommandSet background;
  fill(background, 2);
  const agent::runner::RunningCommandWatch watch = agent::runner::watch_running_command(shared, "make");
  EXPECT_EQ(background_move_front(*shared, background), (std::pair<bool, std::string>{true, "make"}));
  const std::uint64_t version = watch.move.version();
  fill(background, 1);
  EXPECT_EQ(background_move_front(*shared, background), (std::pair<bool, std::string>{true, "make"}));
  EXPECT_EQ(watch.move.version(), version);
}

// The person's /jobs stop names the command as the table reads the id, also
// before the task has a runner (and so no background command at all).
TEST(OwnCommandStop, AnIdThatNamesNothingIsToldAsTheTableReadsIt) {
  testing::TempDir dir;
  agent::TurnState task{"t", dir.path(), "m", agent::TaskOptions{}, nullptr};
  ASSERT_EQ(task.tool_runner, nullptr);
  EXPECT_EQ(background_stop(task, " run:BG2 "), "there's no background command bg2");
  EXPECT_EQ(background_stop(task, "7"), "there's no background command bg7");
  EXPECT_EQ(background_stop(task, " nothing "), "there's no background command nothing");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
