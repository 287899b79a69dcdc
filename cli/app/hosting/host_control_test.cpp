// The control file read and written, the pause's end, and which process a stop
// may signal.
#include "cli/app/hosting/host_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cli/app/hosting/host_events.hpp"
#include "testing/run.hpp"

extern char** environ;

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;

TEST(HostControl, ReadsStrictlyAndFallsBackToNotPaused) {
  struct Case {
    std::string text;
    Control control;
  };
  const std::vector<Case> cases = {
      {R"({"paused":true,"until_ms":null})", {true, std::nullopt}},
      {R"({"paused":true})", {true, std::nullopt}},
      {R"(  {"paused":true,"until_ms":1700000000000,"note":"x"}  )", {true, 1700000000000}},
      {R"({"paused":false,"until_ms":99999999999999})", {false, 99999999999999}},
      {R"({"until_ms":5})", {}},                            // no `paused`
      {R"({"paused":true,"paused":false})", {}},            // a key given twice
      {R"({"paused":"yes"})", {}},                          // the wrong type
      {R"({"paused":true,"until_ms":-5})", {}},             // not unsigned
      {R"({"paused":true,"until_ms":1.5})", {}},
      {R"({"paused":true} {})", {}},                        // something after it
      {"[true]", {}},
      {"", {}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    testing::write_file(dir.path() / "host-control.json", c.text);
    EXPECT_EQ(host_control_read(dir.path()), c.control) << c.text;
  }
  fs::remove(dir.path() / "host-control.json");
  EXPECT_EQ(host_control_read(dir.path()), Control{});
  fs::create_directory(dir.path() / "host-control.json");
  EXPECT_EQ(host_control_read(dir.path()), Control{});
}

TEST(HostControl, APauseEndsWhenItsTimeComes) {
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_FALSE(control_pause_in_force({true, now}, now));
  EXPECT_TRUE(control_pause_in_force({true, now + 1}, now));
  EXPECT_TRUE(control_pause_in_force({true, std::nullopt}, now));
  EXPECT_FALSE(control_pause_in_force({false, now + 60'000}, now));
  EXPECT_FALSE(control_pause_in_force({}, now));
}

TEST(HostControl, WritesWholeAndRacingWritersLoseNothing) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "not-yet" / "home";
  ASSERT_TRUE(host_control_write(home, {true, std::nullopt}));
  EXPECT_EQ(testing::read_file(home / "host-control.json"), R"({"paused":true,"until_ms":null})");
  auto until = host_pause(home, std::chrono::minutes(90));
  ASSERT_TRUE(until);
  ASSERT_TRUE(*until);
  const std::uint64_t now = unix_now_ms();
  EXPECT_GE(**until + 1'000, now + 5'400'000);
  EXPECT_LE(**until, now + 5'400'000);
  EXPECT_EQ(host_control_read(home), (Control{true, **until}));
  ASSERT_TRUE(host_control_act(home, ResumeAct{}));
  EXPECT_EQ(testing::read_file(home / "host-control.json"), R"({"paused":false,"until_ms":null})");
  // Pauses and resumes from many writers at once: every read sees a whole file,
  // and no temporary file is left behind.
  std::vector<std::thread> writers;
  std::atomic<int> torn{0};
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        (void)host_control_write(home, {i % 2 == 0, std::nullopt});
        auto text = testing::read_file(home / "host-control.json");
        if (!host_control_from_json(text)) ++torn;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn.load(), 0);
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "host-control.json" || name == "host-control.json.lock") << name;
  }
  // A link in its place is refused, not followed.
  fs::remove(home / "host-control.json");
  fs::create_symlink(dir.path() / "elsewhere", home / "host-control.json");
  EXPECT_FALSE(host_control_write(home, {true, std::nullopt}));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// A `sleep` child, killed and collected when the test ends.
struct SleepChild {
  pid_t pid = -1;
  explicit SleepChild(const char* program = "sleep") {
    char sleep[] = "sleep", seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  }
  ~SleepChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(HostControl, OnlyThisProgramsProcessCountsAsHosting) {
  SleepChild sleep;
  ASSERT_GT(sleep.pid, 0);
  EXPECT_TRUE(process_runs_program(std::uint32_t(::getpid()), "/proc/self/exe"));
  EXPECT_FALSE(process_runs_program(std::uint32_t(sleep.pid), "/proc/self/exe"));
  // A link that can't be read says nothing against it.
  EXPECT_TRUE(process_runs_program(4'000'000'000u, "/proc/self/exe"));
  {
    // A program replaced on disk since it started still counts as itself.
    testing::TempDir bin;
    const fs::path copy = bin.path() / "sleep";
    fs::copy_file(fs::canonical("/bin/sleep"), copy);
    fs::permissions(copy, fs::perms::owner_all);
    SleepChild replaced(copy.c_str());
    ASSERT_GT(replaced.pid, 0);
    for (int i = 0; i < 200 && !process_runs_program(std::uint32_t(replaced.pid), copy); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until it has exec'd
    fs::remove(copy);
    EXPECT_TRUE(process_runs_program(std::uint32_t(replaced.pid), copy));
    EXPECT_FALSE(process_runs_program(std::uint32_t(replaced.pid), "/proc/self/exe"));
  }

  testing::TempDir dir;
  auto status_naming = [&](std::uint32_t pid) {
    HostStatusView s;
    s.phase = HostPhase::Serving;
    s.groves = {"fam"};
    s.started_ms = s.updated_ms = unix_now_ms();
    s.pid = pid;
    testing::write_file(dir.path() / "host-status.json", host_status_to_json(s));
  };
  status_naming(std::uint32_t(sleep.pid));
  EXPECT_FALSE(hosting_process_now(dir.path(), unix_now_ms()));
  auto stop = host_control_act(dir.path(), StopAct{});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "this computer isn't hosting");
  EXPECT_EQ(::kill(sleep.pid, 0), 0);  // never signalled
  status_naming(0);
  EXPECT_TRUE(hosting_process_now(dir.path(), unix_now_ms()));
  stop = host_control_act(dir.path(), StopAct{});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "that hosting process is older than --stop: stop it where it runs, with Ctrl+C");
}

}  // namespace
}  // namespace tovrin::app::hosting
