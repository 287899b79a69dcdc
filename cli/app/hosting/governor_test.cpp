// Other programs' share of the GPU and the memory reading.
#include "cli/app/hosting/governor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;

const char* kPmonHeader =
    "# gpu         pid   type     sm    mem    enc    dec    jpg    ofa    command \n"
    "# Idx           #    C/G      %      %      %      %      %      %    name \n";

TEST(Governor, PmonRowsSumByProcess) {
  EXPECT_TRUE(pmon_shares(std::string(kPmonHeader) + "    0          -     -      -      -      -      -      -      -    -\n")
                  .empty());
  const GpuShares two = pmon_shares(std::string(kPmonHeader) +
                                    "    0       4242     C     30      5      -      -      -      -    train\n"
                                    "    1      +4242     C     50      5      -      -      -      -    train\n"
                                    "    0       77     G      -      1      -      -      -      -    Xorg\n"
                                    "    0       88     C\n");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_DOUBLE_EQ(two.at(4242), 0.8);
}

TEST(Governor, OthersShareLeavesOutTheEngineAndCapsAtOne) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  fs::create_directories(dir.path() / "bin");
  auto fake = [&](const std::string& rows) {
    const fs::path p = dir.path() / "bin" / "nvidia-smi";
    testing::write_file(p, "#!/bin/sh\ncat <<'EOF'\n" + std::string(kPmonHeader) + rows + "EOF\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const std::string me = std::to_string(::getpid());
  fake("    0  11111111  C  70  0 - - - - a\n    0  22222222  C  60  0 - - - - b\n");
  EXPECT_DOUBLE_EQ(gpu_share_of_others(std::nullopt, "/no/engine"), 1.0);
  // This process counts as the engine: as its root, or as a process running its program.
  fake("    0  " + me + "  C  90  0 - - - - engine\n    0  22222222  C  20  0 - - - - b\n");
  EXPECT_DOUBLE_EQ(gpu_share_of_others(::getpid(), "/no/engine"), 0.2);
  EXPECT_DOUBLE_EQ(gpu_share_of_others(std::nullopt, fs::canonical("/proc/self/exe")), 0.2);
  EXPECT_DOUBLE_EQ(gpu_share_of_others(std::nullopt, "/no/engine"), 1.0);
  fs::remove(dir.path() / "bin" / "nvidia-smi");
  env.set("PATH", (dir.path() / "bin").string());
  EXPECT_DOUBLE_EQ(gpu_share_of_others(std::nullopt, "/no/engine"), 0.0);
}

TEST(Governor, ProcessTreeFollowsParentsThroughOddNames) {
  testing::TempDir proc;
  auto stat = [&](int pid, const std::string& name, int parent) {
    testing::write_file(proc.path() / std::to_string(pid) / "stat",
                        std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) + " 1 1 0 -1\n");
  };
  stat(10, "quellan", 1);
  stat(11, "worker) S 99 (x", 10);  // a command name holding ") "
  stat(12, "helper", 11);
  stat(13, "other", 1);
  fs::create_directories(proc.path() / "self");
  testing::write_file(proc.path() / "14" / "status", "no stat here");
  EXPECT_EQ(process_tree(10, proc.path()), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(process_tree(500, proc.path()), (std::vector<std::uint32_t>{500}));
}

TEST(Governor, ShortOfMemory) {
  auto meminfo = [](std::uint64_t available, std::uint64_t total) {
    return "MemTotal:       " + std::to_string(total) + " kB\nMemFree:  5 kB\nMemAvailable:   " +
           std::to_string(available) + " kB\n";
  };
  const std::string psi_calm = "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\nfull avg10=0.00 avg60=0.00 total=1\n";
  struct Case {
    std::string what, meminfo;
    std::optional<std::string> pressure;
    bool short_of;
  };
  const std::vector<Case> cases = {
      {"9 % free", meminfo(9, 100), std::nullopt, true},
      {"10 % free", meminfo(10, 100), std::nullopt, false},
      {"full at 10.00", meminfo(90, 100), "some avg10=0.00\nfull avg10=10.00 avg60=1.00\n", true},
      {"some at 19.99", meminfo(90, 100), "some avg10=19.99 avg60=0.00\nfull avg10=9.99\n", false},
      {"some at 20", meminfo(90, 100), "some avg10=20 avg60=0.00\n", true},
      {"calm pressure", meminfo(90, 100), psi_calm, false},
      {"no total", "MemAvailable: 1 kB\n", psi_calm, false},
      {"a total of 0", meminfo(0, 0), std::nullopt, false},
      {"unreadable numbers", "MemTotal: lots kB\nMemTotal: 100 kB\nMemAvailable: 5 kB\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> pressure;
    if (c.pressure) pressure = *c.pressure;
    EXPECT_EQ(memory_short_of(c.meminfo, pressure), c.short_of) << c.what;
  }
  EXPECT_EQ(meminfo_value("MemTotalX: 5 kB\nMemTotal: +7 kB\n", "MemTotal"), 7u);
  EXPECT_EQ(psi_avg10("some avg10=bad\nsome avg10=3.5\n", "some"), 3.5);
  EXPECT_EQ(psi_avg10("full avg60=3.5\n", "full"), std::nullopt);

  // The files read are the fixtures tests name.
  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::write_file(dir.path() / "meminfo", meminfo(5, 100));
  env.set("TOVRIN_TEST_MEMINFO", (dir.path() / "meminfo").string());
  env.set("TOVRIN_TEST_PRESSURE", (dir.path() / "no-pressure").string());
  EXPECT_TRUE(memory_short());
  testing::write_file(dir.path() / "meminfo", meminfo(50, 100));
  EXPECT_FALSE(memory_short());
}

}  // namespace
}  // namespace tovrin::app::hosting
