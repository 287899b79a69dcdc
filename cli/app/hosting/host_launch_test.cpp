// The launch record's exact text, the process check and the snapshot search.
#include "cli/app/hosting/host_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cli/app/hosting/state_line.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;

TEST(HostLaunch, JsonText) {
  EXPECT_EQ(*host_launch_json({"/home/a", {"--gguf", "/m/x.gguf"}}),
            "{\n  \"cwd\": \"/home/a\",\n  \"args\": [\n    \"--gguf\",\n    \"/m/x.gguf\"\n  ]\n}");
  EXPECT_EQ(*host_launch_json({"/h/\"q\"", {}}), "{\n  \"cwd\": \"/h/\\\"q\\\"\",\n  \"args\": []\n}");
  EXPECT_EQ(*host_launch_json({"/h", {"\xc3\xa9\t"}}), "{\n  \"cwd\": \"/h\",\n  \"args\": [\n    \"\xc3\xa9\\t\"\n  ]\n}");
  auto bad = host_launch_json({"/h/\xff", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
}

TEST(HostLaunch, ProcessAlive) {
  const auto me = std::uint32_t(::getpid());
  EXPECT_TRUE(process_alive({HostPhase::Serving, me}));
  EXPECT_FALSE(process_alive({HostPhase::Stopped, me}));
  EXPECT_TRUE(process_alive({HostPhase::Paused, 0}));
  EXPECT_FALSE(process_alive({HostPhase::Serving, 2147483648u}));
  EXPECT_FALSE(process_alive({HostPhase::Serving, 4294967295u}));
  // A finished child's id names no process once it has been waited for.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_FALSE(process_alive({HostPhase::Serving, std::uint32_t(child)}));
  // A host that died but whose parent hasn't collected it yet still answers signal 0;
  // it serves nothing, so it isn't counted as running.
  pid_t unreaped = ::fork();
  if (unreaped == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(unreaped), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_alive({HostPhase::Serving, std::uint32_t(unreaped)}));
  ::waitpid(unreaped, &st, 0);
  if (::geteuid() != 0) {
    EXPECT_TRUE(process_alive({HostPhase::Serving, 1}));  // init: another user's process
  }
}

TEST(HostLaunch, FindInSnapshots) {
  testing::TempDir dir;
  const fs::path blob = dir.write("blobs/abc", "model");
  const fs::path target = fs::canonical(blob);
  dir.write("snapshots/plain-file", "x");
  fs::create_directories(dir.path() / "snapshots" / "rev1");
  fs::create_symlink(target, dir.path() / "snapshots" / "rev1" / "m.gguf");
  dir.write("snapshots/rev1/other.txt", "o");
  auto found = find_in_snapshots(dir.path() / "snapshots", target);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "snapshots" / "rev1" / "m.gguf");
  fs::create_symlink(target, dir.path() / "via-link");
  EXPECT_FALSE(find_in_snapshots(dir.path() / "snapshots", dir.path() / "via-link"));
  EXPECT_FALSE(find_in_snapshots(dir.path() / "missing", target));

  // Several revisions link to the blob: the link named is the one in the
  // revision the folder lists first, not the first by name.
  testing::TempDir many;
  std::vector<std::string> listed_before;
  for (const char* name : {"b7", "a1", "f3", "c9", "e2", "d5", "h4", "g8", "k6", "j0", "m2", "l7"}) {
    fs::create_directories(many.path() / "snapshots" / name);
    fs::create_symlink(target, many.path() / "snapshots" / name / "m.gguf");
  }
  fs::directory_iterator first(many.path() / "snapshots");
  ASSERT_NE(first, fs::directory_iterator());
  EXPECT_EQ(find_in_snapshots(many.path() / "snapshots", target), first->path() / "m.gguf");
}

TEST(HostLaunch, EngineMemoryOfKindZeroIsTheComputersNotAGpus) {
  const local_models::EngineMemory memory = host_engine_memory(0);
  EXPECT_FALSE(memory.on_gpu);
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_EQ(memory.offered_bytes, memory.total_bytes);
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(HostingProcess, OursOnlyWhenItsProgramLiesInsideTheRoot) {
  const auto me = std::uint32_t(::getpid());
  const fs::path program = fs::canonical("/proc/self/exe");
  EXPECT_TRUE(hosting_process_is_ours(me, program.parent_path()));
  const fs::path roundabout = program.parent_path().parent_path() / "." / program.parent_path().filename();
  EXPECT_TRUE(hosting_process_is_ours(me, roundabout));
  EXPECT_FALSE(hosting_process_is_ours(me, program.parent_path() / "versions"));
  // A sibling folder whose name begins the same is not inside.
  EXPECT_FALSE(hosting_process_is_ours(me, program.parent_path().string() + "x"));
  // A process whose program can't be read is left alone.
  EXPECT_FALSE(hosting_process_is_ours(0, "/"));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(hosting_process_is_ours(std::uint32_t(child), "/"));
}

TEST(HostingProcess, AskingToStopAndWaitingForTheEnd) {
  auto older = host_process_stop(0);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), "that hosting process is older than --stop: stop it where it runs, with Ctrl+C");
  auto negative = host_process_stop(4294967295u);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "not a process id");
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto missing = host_process_stop(std::uint32_t(gone));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ESRCH);
  EXPECT_TRUE(missing.error().text().starts_with("stopping the hosting process: "));

  auto runtime = Runtime::create().value();
  // Asked to stop, a process already gone has stopped; one older than --stop
  // can't be asked, and says so.
  auto ask = [&](std::uint32_t pid) {
    return runtime->block_on(
        [&]() -> Task<Result<HostStopOutcome>> { co_return co_await host_process_ask_stop(pid); }());
  };
  EXPECT_EQ(ask(std::uint32_t(gone)).value(), HostStopOutcome::Stopped);
  EXPECT_EQ(host_stop_done_words(HostStopOutcome::Stopped, 7), "stopped hosting; the model is out of memory");
  EXPECT_EQ(host_stop_done_words(HostStopOutcome::Finishing, 7), "asked it to stop; it's still finishing (process 7)");
  auto asked_older = ask(0);
  ASSERT_FALSE(asked_older);
  EXPECT_EQ(asked_older.error().text(), older.error().text());
  auto wait = [&](std::uint32_t pid, std::chrono::milliseconds limit) {
    return runtime->block_on([&]() -> Task<Result<bool>> { co_return co_await host_process_wait_exit(pid, limit); }());
  };
  // A child that ignores SIGTERM is still there when the wait ends; one that
  // ends on it is gone (reaped here as soon as it ends).
  for (bool ignores : {true, false}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (ignores) ::signal(SIGTERM, SIG_IGN);
      ::close(ready[0]);
      [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    [[maybe_unused]] auto r = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
    ASSERT_TRUE(host_process_stop(std::uint32_t(child)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(std::uint32_t(child), std::chrono::milliseconds(700)).value(), !ignores);
    if (ignores) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
    }
    ::kill(child, SIGKILL);
    reaper.join();
  }
}

TEST(HostingProcess, TheRunningStatusAndTheStopWords) {
  testing::TempDir dir;
  using namespace std::chrono;
  const auto now = std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  auto status = [&](const std::string& phase, std::uint64_t pid, std::uint64_t updated) {
    dir.write("host-status.json", fmt::format(R"({{"phase":"{}","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":{},"pid":{}}})", phase,
                                              updated, pid));
    return hosting::host_status_running(dir.path(), now);
  };
  EXPECT_FALSE(hosting::host_status_running(dir.path(), now));
  const auto me = std::uint32_t(::getpid());
  auto running = status("serving", me, now);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, me);
  EXPECT_TRUE(status("paused", 0, now));           // no process recorded: as read
  EXPECT_FALSE(status("stopped", me, now));
  EXPECT_FALSE(status("serving", me, now - 90'001));  // stale
  EXPECT_FALSE(status("serving", 2147483648u, now));  // negative
  // A hosting process that has ended but isn't collected yet no longer runs.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(ended), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(status("serving", std::uint32_t(ended), now));
  ::waitpid(ended, nullptr, 0);
  EXPECT_EQ(host_stop_request_words(HostStopOutcome::Stopped, 7), "hosting stopped first; the model is out of memory");
  EXPECT_EQ(host_stop_request_words(HostStopOutcome::Finishing, 7),
            "asked hosting to stop first; it's still finishing (process 7)");
  EXPECT_EQ(host_stop_request_words(HostStopOutcome::NotAsked, 7, "stopping the hosting process: Operation not permitted"),
            "hosting couldn't be asked to stop (stopping the hosting process: Operation not permitted): stop it where "
            "it runs, with Ctrl+C (process 7)");
  EXPECT_EQ(host_stop_word(HostStopOutcome::NotAsked), "not asked");
}

}  // namespace
}  // namespace tovrin::app
