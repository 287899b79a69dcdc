// The sandbox helper as bubblewrap starts it: `tovrin __rozadu-sandbox ...`.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {
namespace fs = std::filesystem;

TEST(SandboxHelperCli, ArgumentErrorsEndWith126BeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "tovrin sandbox: no command\n"},
      {{"--"}, "tovrin sandbox: no command\n"},
      {{"--write"}, "tovrin sandbox: --write needs a path\n"},
      {{"--proxy", "s", "70000", "--", "true"}, "tovrin sandbox: --proxy needs a socket and a port\n"},
      {{"--proxy", "s", "-1", "--", "true"}, "tovrin sandbox: --proxy needs a socket and a port\n"},
      {{"--serve", "s"}, "tovrin sandbox: --serve needs a socket and a port\n"},
      {{"--bogus", "--", "true"}, "tovrin sandbox: unknown argument --bogus\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"__rozadu-sandbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tovrin(args);
    EXPECT_EQ(r.status, 126) << joined(c.args);
    EXPECT_EQ(r.err, c.line) << joined(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST(SandboxHelperCli, RefusesToRunWhileCapabilitiesRemain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, which holds capabilities";
  RunResult r = tovrin({"__rozadu-sandbox", "--", "/bin/true"});
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.err, "tovrin sandbox: capabilities remain\n");
}

// As an unprivileged user: the helper confines a command to its writable places and
// refuses the listed system calls. Needs root to switch users with setpriv.
class SandboxHelperConfined : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv isn't installed";
    fs::permissions(dir_.path(), fs::perms::all);
    fs::copy_file(TOVRIN_BINARY, binary_);
    fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(writable_);
    fs::permissions(writable_, fs::perms::all);
  }

  RunResult confined(std::vector<std::string> command) {
    RunOptions o;
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", binary_.string(), "__rozadu-sandbox",
              "--write", writable_.string(), "--write", (dir_.path() / "missing").string(), "--"};
    o.args.insert(o.args.end(), command.begin(), command.end());
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.cwd = dir_.path();
    return run("/usr/bin/setpriv", o);
  }

  TempDir dir_;
  fs::path binary_ = dir_.path() / "tovrin";
  fs::path writable_ = dir_.path() / "w";
};

TEST_F(SandboxHelperConfined, WritesOnlyToItsWritablePlaces) {
  fs::path outside = dir_.path() / "outside";
  std::string script = "echo ok > " + writable_.string() + "/a; echo no > " + outside.string() + "; echo no > /tmp/tovrin-sandbox-" +
                       std::to_string(::getpid()) + "; exit 7";
  RunResult r = confined({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(read_file(writable_ / "a"), "ok\n");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("/tmp/tovrin-sandbox-" + std::to_string(::getpid())));
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST_F(SandboxHelperConfined, RefusesTheListedSystemCalls) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "perl isn't installed";
  struct Case {
    std::string call;
    std::string want;
  } cases[] = {
      {"syscall(250,0,0,0,0,0)", "-1 Operation not permitted\n"},     // keyctl
      {"syscall(101,0,0,0,0)", "-1 Operation not permitted\n"},       // ptrace
      {"syscall(425,1,0)", "-1 Operation not permitted\n"},           // io_uring_setup
      {"syscall(41,17,3,0)", "-1 Operation not permitted\n"},         // socket(AF_PACKET)
      {"syscall(53,2,1,0,0)", "-1 Operation not permitted\n"},        // socketpair(AF_INET)
      {"syscall(41,1,1,0) >= 0 ? 'ok' : $!", "ok\n"},                  // socket(AF_UNIX)
      {"syscall(41,2,1,0) >= 0 ? 'ok' : $!", "ok\n"},                  // socket(AF_INET)
  };
  for (const Case& c : cases) {
    std::string program = c.want == "ok\n" ? "print " + c.call + ", \"\\n\"" : "print " + c.call + ", \" $!\\n\"";
    RunResult r = confined({"perl", "-e", program});
    EXPECT_EQ(r.out, c.want) << c.call << ": " << r.err;
  }
}

TEST_F(SandboxHelperConfined, X32NumbersCannotSlipPastTheFilter) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "perl isn't installed";
  // keyctl under the x32 numbering: the process dies rather than making the call.
  RunResult r = confined({"perl", "-e", "print syscall(0x40000000 + 250,0,0,0,0,0), \" $!\\n\""});
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.status, 128) << r.err;
}

TEST_F(SandboxHelperConfined, ACommandThatDoesNotStartSaysSo) {
  RunResult r = confined({"no-such-program-here"});
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.err.rfind("tovrin sandbox: couldn't start no-such-program-here: No such file or directory (os error 2)", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace tovrin::testing
