// The git runner's children end with their owner.
#include "cli/agent/tools/git_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "base/tether.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

using namespace std::chrono_literals;

// This test program is its own tether, as the program is.
const bool kTetherChecked = (tether_check(tovrin::testing::own_args()), true);

// A stand-in that never answers, started through the runner by a child process
// that is then killed outright, goes with it: nothing is left to reap it later.
TEST(GitRun, AProgramThatNeverAnswersEndsWithItsKilledOwner) {
  testing::TempDir dir;
  const std::string up = (dir.path() / "up").string();
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    (void)run_program_limited("sh", {"-c", "echo $$ > " + up + ".part && mv " + up + ".part " + up + "; exec sleep 600"},
                              std::nullopt, ChildLimits{std::chrono::seconds(600), {}});
    ::_exit(0);
  }
  // Safety net, not a timing check: the stand-in writes its id within moments.
  for (int i = 0; i < 6000 && !std::filesystem::exists(up); ++i) std::this_thread::sleep_for(10ms);
  pid_t stand_in = 0;
  std::ifstream(up) >> stand_in;
  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_GT(stand_in, 1) << "the stand-in never started";
  // Gone once nothing running is left with its id; a generous bound for a loaded machine.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (process_group_alive(stand_in) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  const bool left = process_group_alive(stand_in);
  if (left) ::kill(-stand_in, SIGKILL);
  EXPECT_FALSE(left) << "the stand-in outlived its owner";
}

}  // namespace
}  // namespace tovrin::tools
