// Running one hook command with real /bin/bash: input, output caps, exit codes,
// the time limit, the stop, the environment and the input file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "cli/agent/hooks/process.hpp"
#include "cli/agent/run/command.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether the process is gone, or a zombie, within ten seconds.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::getpgid(pid) < 0 || !process_group_alive(::getpgid(pid))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class HookProcess : public ::testing::Test {
 protected:
  HookRun run(std::string command, std::string input = "{}", std::chrono::nanoseconds limit = 60s,
              std::optional<std::filesystem::path> folder = std::nullopt, StopSignal stop = {}) {
    auto go = [](std::string c, std::filesystem::path f, std::string i, std::chrono::nanoseconds l,
                 StopSignal s) -> Task<Result<HookRun>> {
      co_return co_await run_hook_process(std::move(c), std::move(f), std::move(i), l, std::move(s));
    };
    return runtime->block_on(go(std::move(command), folder.value_or(dir.path()), std::move(input), limit, stop))
        .value();
  }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  tovrin::testing::TempDir dir;
};

TEST_F(HookProcess, TheHookReadsItsInputAndItsOutputComesBackAsPrinted) {
  const std::string input = R"({"cwd":"/p","hook_event_name":"Stop"})";
  HookRun r = run("cat; printf ' err \\n' >&2", input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, input);
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_FALSE(r.stdout_cut);
  EXPECT_FALSE(r.timed_out);
}

TEST_F(HookProcess, ExitCodesAreTheLowEightBitsAndASignalGivesNone) {
  struct Case {
    const char* command;
    std::optional<int> code;
  };
  const Case cases[] = {{"exit 2", 2}, {"exit 300", 44}, {"true", 0}, {"kill -TERM $$", std::nullopt}};
  for (const Case& c : cases) {
    HookRun r = run(c.command);
    EXPECT_EQ(r.exit_code, c.code) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
  }
}

TEST_F(HookProcess, StandardOutputIsCappedAtOneMebibyteAndDrained) {
  struct Case {
    const char* command;
    std::size_t size;
    bool cut;
  };
  const Case cases[] = {{"head -c 1048576 /dev/zero", 1048576, false},
                        {"head -c 1048577 /dev/zero", 1048576, true},
                        {"head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2; exit 3", 1048576, true}};
  for (const Case& c : cases) {
    HookRun r = run(c.command);
    EXPECT_EQ(r.stdout_text.size(), c.size) << c.command;
    EXPECT_EQ(r.stdout_cut, c.cut) << c.command;
    EXPECT_TRUE(r.exit_code) << c.command;
  }
}

TEST_F(HookProcess, OutputIsReadAsUtf8AndStandardErrorIsTrimmedAndCut) {
  HookRun bytes = run("printf '\\377\\376'");
  EXPECT_EQ(bytes.stdout_text, "\uFFFD\uFFFD");
  EXPECT_EQ(run("printf '  \\n\\t ' >&2").stderr_text, "");
  HookRun long_err = run("printf '  '; head -c 5000 /dev/zero | tr '\\0' x; printf '  \\n'", "", 60s);
  EXPECT_EQ(long_err.stdout_text.size(), 5005u);
  HookRun cut = run("{ printf '  '; head -c 5000 /dev/zero | tr '\\0' x; printf '  \\n'; } >&2");
  EXPECT_EQ(cut.stderr_text, std::string(4000, 'x') + " \u2026");
}

TEST_F(HookProcess, AHookPastItsLimitIsKilledWithItsWholeGroup) {
  const std::filesystem::path pid_file = dir.path() / "pid";
  HookRun r = run("sleep 100 & echo $! > '" + pid_file.string() + "'; echo early; wait", "{}", 1s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_GE(r.elapsed, 1s);
  const pid_t sleeper = std::stoi(tovrin::testing::read_file(pid_file));
  // The sleep was in the hook's group; it is gone (or a zombie) soon after.
  EXPECT_TRUE(gone_soon(sleeper));
}

TEST_F(HookProcess, TheLimitThatComesWhileALeftChildHoldsTheOutputKillsIt) {
  // The shell exits at once and its sleep holds the output; the limit comes
  // inside the 500 ms the output is still read for (or, on a slow start,
  // while the shell still runs): either way the group is killed.
  const std::filesystem::path pid_file = dir.path() / "pid";
  HookRun r = run("sleep 100 & echo $! > '" + pid_file.string() + "'; exit 0", "{}", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  const std::string written = std::filesystem::exists(pid_file) ? tovrin::testing::read_file(pid_file) : "";
  if (written.empty()) return;  // killed before it started the sleep
  const pid_t sleeper = std::stoi(written);
  EXPECT_TRUE(gone_soon(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST_F(HookProcess, TheTasksStopKillsTheHook) {
  StopSignal stop;
  std::thread stopper([stop]() mutable {
    std::this_thread::sleep_for(200ms);
    stop.request();
  });
  HookRun r = run("sleep 100", "{}", 600s, std::nullopt, stop);
  stopper.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  EXPECT_LT(r.elapsed, 100s);
}

TEST_F(HookProcess, ABackgroundChildHoldingTheOutputHoldsUpNothing) {
  const std::filesystem::path pid_file = dir.path() / "pid";
  HookRun r = run("echo before; sleep 100 & echo $! > '" + pid_file.string() + "'; exit 0");
  const pid_t sleeper = std::stoi(tovrin::testing::read_file(pid_file));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "before\n");
  EXPECT_FALSE(r.stdout_cut);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(r.elapsed, 60s);
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the background child lives on";
  ::kill(sleeper, SIGKILL);
}

TEST_F(HookProcess, AHookThatCantStartSaysWhy) {
  HookRun r = run("true", "{}", 60s, dir.path() / "missing");
  EXPECT_FALSE(r.exit_code);
  EXPECT_THAT(r.stderr_text, ::testing::StartsWith("it couldn't start: "));
  EXPECT_EQ(r.elapsed, 0ns);
  EXPECT_EQ(r.stdout_text, "");
}

TEST_F(HookProcess, TheInputComesFromAnUnnamedPrivateFileOrAPipe) {
  tovrin::testing::ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  HookRun first = run("readlink /proc/$$/fd/0; stat -L -c %a /proc/$$/fd/0; cat");
  HookRun second = run("readlink /proc/$$/fd/0");
  const std::regex name(".*/tovrin-hook-" + std::to_string(::getpid()) + "-([0-9]+) \\(deleted\\)\n600\n\\{\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.stdout_text, m, name)) << first.stdout_text;
  const unsigned long n = std::stoul(m[1]);
  EXPECT_THAT(second.stdout_text, HasSubstr("-" + std::to_string(n + 1) + " (deleted)"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  env.set("TMPDIR", (dir.path() / "missing").string());
  HookRun piped = run("cat", std::string(200'000, 'x'));
  EXPECT_EQ(piped.stdout_text.size(), 200'000u);
  EXPECT_EQ(run("true", std::string(200'000, 'x')).exit_code, 0) << "a hook that never reads its input";

  // A background child that reads the input after the shell has gone still gets all of it.
  const std::filesystem::path got = dir.path() / "got", done = dir.path() / "done";
  HookRun late = run("exec 3<&0; (cat <&3 > '" + got.string() + "'; touch '" + done.string() +
                         "') >/dev/null 2>&1 & exit 0",
                     std::string(200'000, 'y'));
  EXPECT_EQ(late.exit_code, 0);
  for (int i = 0; i < 6000 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(done));
  EXPECT_EQ(std::filesystem::file_size(got), 200'000u);
}

TEST_F(HookProcess, TheHookGetsTheProjectFolderButNotTheProgramsSecrets) {
  tovrin::testing::ScopedEnv env;
  env.set("TOVRIN_PASSPHRASE", "hunter2-passphrase");
  env.set("TOVRIN_PROXY_KEY", "proxy-key-value");
  env.set("HOOK_TEST_OWN", "the-persons-own");
  HookRun r = run("env");
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("hunter2-passphrase")));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("proxy-key-value")));
  EXPECT_THAT(r.stdout_text, HasSubstr("HOOK_TEST_OWN=the-persons-own\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("TOVRIN_PROJECT_DIR=" + dir.path().string() + "\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("CLAUDE_PROJECT_DIR=" + dir.path().string() + "\n"));
  EXPECT_EQ(run("pwd").stdout_text, dir.path().string() + "\n");
}

TEST(HookTexts, TimeLimitsInWords) {
  struct Case {
    std::chrono::nanoseconds limit;
    const char* want;
  };
  const Case cases[] = {{60s, "60 s"}, {1500ms, "1.5 s"}, {1s + 999'999ns, "1 s"}, {1s + 1'000'000ns, "1.0 s"},
                        {1s, "1 s"},   {600s, "600 s"}};
  for (const Case& c : cases) EXPECT_EQ(time_limit_text(c.limit), c.want) << c.limit.count();
}

TEST(HookTexts, TheCutKeepsWholeCharacters) {
  EXPECT_EQ(trim_and_cut_4000("  short \n"), "short");
  EXPECT_EQ(trim_and_cut_4000(std::string(4000, 'a')), std::string(4000, 'a'));
  // "é" (two bytes) crossing byte 4,000 is left out whole.
  std::string crossing = std::string(3999, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(trim_and_cut_4000(crossing), std::string(3999, 'a') + " \u2026");
  EXPECT_EQ(trim_and_cut_4000("\u3000 words \u00a0"), "words");
}

}  // namespace
}  // namespace tovrin::agent::hooks
