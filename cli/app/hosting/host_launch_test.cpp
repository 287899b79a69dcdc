// The launch record's exact text, the process check and the snapshot search.
#include "cli/app/hosting/host_launch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
}

TEST(HostLaunch, EngineMemoryOfKindZeroIsTheComputersNotAGpus) {
  const local_models::EngineMemory memory = host_engine_memory(0);
  EXPECT_FALSE(memory.on_gpu);
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_EQ(memory.offered_bytes, memory.total_bytes);
}

}  // namespace
}  // namespace tovrin::app
