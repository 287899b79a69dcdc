#include "cli/agent/runner/running.hpp"

#include <gtest/gtest.h>

#include "cli/agent/run/background.hpp"

namespace tovrin::agent::runner {
namespace {

TEST(RunningCommands, RegistrationsReplaceEachOtherAndTakeTheAsk) {
  auto table = std::make_shared<RunningCommands>();
  EXPECT_FALSE(table->ask_move(0));
  EXPECT_FALSE(table->running());
  RunningCommandWatch first = watch_running_command(table, "make");
  RunningCommandWatch second = watch_running_command(table, "make test");
  EXPECT_EQ(second.number, first.number + 1);
  EXPECT_FALSE(watched_command_current(first));
  EXPECT_TRUE(watched_command_current(second));
  ASSERT_TRUE(table->running());
  EXPECT_EQ(table->running()->command, "make test");
  // An ask for the command read earlier, ended since, moves nothing that runs now.
  EXPECT_FALSE(table->ask_move(first.number));
  EXPECT_FALSE(watched_command_moved(second));
  EXPECT_TRUE(table->ask_move(second.number));
  EXPECT_TRUE(watched_command_moved(second));
  EXPECT_FALSE(watched_command_moved(first));
  // An older registration ending leaves the newer one in place.
  table->end(first.number);
  EXPECT_TRUE(watched_command_current(second));
  table->end(second.number);
  EXPECT_FALSE(table->running());
}

TEST(RunningCommands, BackgroundOutputOfAnId) {
  BackgroundCommandSet table;
  BackgroundCommandSet::NewCommand c{"serve", std::nullopt, Clock::now(), std::chrono::seconds(60), "", false,
                                Watch<StopRequest>()};
  auto id = table.add_if_room(std::move(c));
  ASSERT_TRUE(id);
  table.background_append_output(*id, "one\r\ntwo\nthr");
  EXPECT_EQ(table.background_output_of(*id), "one\ntwo\nthr");
  EXPECT_EQ(table.background_output_of("bg9"), "");
}

}  // namespace
}  // namespace tovrin::agent::runner
