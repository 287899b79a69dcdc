// What starts without threads: the version, help, parse errors, the glossary and
// commands without network work (config, the ones not in this build) print exactly
// what they print otherwise, with a preload that ends the process on the first
// thread started; the version maps no HTTP library, and the version and help
// nothing but the C runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

RunResult without_threads(const TempDir& dir, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = hermetic_env(dir.path());
  // LD_PRELOAD splits its list at spaces and colons and has no quoting: a build
  // folder whose path holds one is reached through a copy in the test's folder.
  const std::filesystem::path preload = dir.path() / "no_threads_preload.so";
  if (!std::filesystem::exists(preload)) std::filesystem::copy_file(NO_THREADS_PRELOAD, preload);
  o.env["LD_PRELOAD"] = preload.string();
  // Under AddressSanitizer its runtime must otherwise be the first object loaded.
  o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  return run(TOVRIN_BINARY, o);
}

TEST(Startup, PrintingCommandsStartNoThread) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"--help"}, {"code", "--help"}, {"code", "connect", "--help"},
      {"--no-such-option"}, {"no-such-command"}, {"help", "words"}, {"help", "code"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    RunResult plain = tovrin_in(dir, args);
    RunResult bare = without_threads(dir, args);
    EXPECT_NE(bare.status, 99) << args[0] << ": " << bare.err;
    EXPECT_EQ(bare.status, plain.status) << args[0];
    EXPECT_EQ(bare.out, plain.out) << args[0];
    EXPECT_EQ(bare.err, plain.err) << args[0];
    EXPECT_FALSE(plain.out.empty() && plain.err.empty()) << args[0];
  }
}

TEST(Startup, CommandsWithoutNetworkWorkStartNoThread) {
  // The runtime is built for these, but their tasks never wait for anything, so its
  // threads never start; the settings written are the same either way.
  const std::vector<std::vector<std::string>> cases = {
      {"config"}, {"config", "--json"}, {"config", "set", "colours", "night"}, {"config", "unset", "colours"},
      {"config", "set", "colours", "purple"}, {"tree"},
  };
  for (const auto& args : cases) {
    TempDir plain_dir, bare_dir;
    RunResult plain = tovrin_in(plain_dir, args);
    RunResult bare = without_threads(bare_dir, args);
    EXPECT_NE(bare.status, 99) << args[0] << ": " << bare.err;
    EXPECT_EQ(bare.status, plain.status) << args[0];
    EXPECT_EQ(bare.out, plain.out) << args[0];
    EXPECT_EQ(bare.err, plain.err) << args[0];
    EXPECT_FALSE(plain.out.empty() && plain.err.empty()) << args[0];
  }
}

TEST(Startup, TheVersionLoadsNoHttpOrTlsLibrary) {
  // The dynamic loader names every object it maps; libcurl comes with the first request,
  // GnuTLS and ngtcp2 with the first peer or relay connection.
  TempDir dir;
  RunOptions o;
  o.args = {"--version"};
  o.env = hermetic_env(dir.path());
  o.env["LD_DEBUG"] = "files";
  RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("libc.so"), std::string::npos);  // the listing is there at all
  for (const char* library : {"libcurl", "libgnutls", "libngtcp2"})
    EXPECT_EQ(r.err.find(library), std::string::npos) << library;
}

TEST(Startup, PrintingCommandsMapOnlyTheCRuntime) {
  // {fmt} and toml++ are compiled in, md4c, libqrencode and libargon2 come with their
  // first use, and the C++ runtime is linked in (but for the sanitizers' builds).
  for (const char* arg : {"--version", "--help"}) {
    TempDir dir;
    RunOptions o;
    o.args = {arg};
    o.env = hermetic_env(dir.path());
    o.env["LD_DEBUG"] = "files";
    RunResult r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << arg;
    for (const char* library : {"libfmt", "libtomlplusplus", "libmd4c", "libqrencode", "libargon2"})
      EXPECT_EQ(r.err.find(library), std::string::npos) << arg << ": " << library;
#if !defined(__SANITIZE_ADDRESS__)
    for (const char* library : {"libstdc++", "libgcc_s"})
      EXPECT_EQ(r.err.find(library), std::string::npos) << arg << ": " << library;
#endif
  }
}

TEST(Startup, TheRuntimeStartsForACommandThatRunsOnIt) {
  // The control: the preload does catch the runtime's threads.
  TempDir dir;
  RunResult r = without_threads(dir, {"whoami"});
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err, "a thread was started\n");
}

}  // namespace
}  // namespace tovrin::testing
