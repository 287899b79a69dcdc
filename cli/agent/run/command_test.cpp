#include "cli/agent/run/command.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>

#include "cli/agent/sandbox/macos_policy.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrin::testing::program_running_with;

template <class T>
Task<Result<T>> as_result(Task<T> task) {
  co_return co_await std::move(task);
}

// Runs a task that gives a plain value to its end on the runtime.
template <class T>
T block(Runtime& rt, Task<T> task) {
  Result<T> r = rt.block_on(as_result(std::move(task)));
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Waits (polling, with a generous bound) until no process carries `marker`.
bool gone_eventually(const std::string& marker) {
  for (int i = 0; i < 500; ++i) {
    if (!program_running_with(marker)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads a running command's output until `word` has appeared in it.
// Reads until `word` has been printed; what the run kept before handing the
// command back counts too.
void read_until(Runtime& rt, RunningCommand& running, const std::string& word) {
  std::string seen = running.output.raw();
  while (seen.find(word) == std::string::npos) {
    auto chunk = rt.block_on(with_timeout(running.channel->next(), 60s));
    if (!chunk || !*chunk) throw std::runtime_error("the command ended before saying " + word);
    running.output.append(**chunk);
    seen += **chunk;
  }
}

// Killed members are reaped by the system's first process, a moment after they die.
bool group_gone_eventually(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    if (!process_group_alive(group)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made);
    rt = std::move(*made);
    project = fs::canonical(dir.path()) / "project";
    temporary = fs::canonical(dir.path()) / "tmp";
    fs::create_directories(project);
    fs::create_directories(temporary);
    context.settings = {.runs_in_sandbox = false, .project = project, .temporary = temporary};
    context.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir.path() / "home").string()}};
  }

  bool sandbox_works() {
    const SandboxKind& kind = sandbox_kind();
    if (auto* missing = std::get_if<SandboxMissing>(&kind)) {
      skip_reason = missing->reason;
      return false;
    }
    context.settings.runs_in_sandbox = true;
    return true;
  }

  ToolOutcome shell(const std::string& command, std::chrono::seconds limit = 60s, StopSignal stop = {}) {
    return block(*rt, run_shell_command(limit, context, command, stop));
  }

  testing::TempDir dir;
  fs::path project, temporary;
  CommandContext context;
  std::unique_ptr<Runtime> rt;
  std::string skip_reason;
};

TEST_F(CommandTest, ExitCodesAndOutput) {
  struct Case {
    const char* command;
    std::optional<int> exit_code;
    const char* output;
  } cases[] = {
      {"true", 0, ""},
      {"echo hi; exit 3", 3, "hi\n"},
      {"echo err >&2; exit 1", 1, "err\n"},
      {"printf 'a\\r\\nb\\033[1mc'", 0, "a\r\nbc"},
      {"kill -KILL $$", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ToolOutcome o = shell(c.command);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(o.output, c.output) << c.command;
    EXPECT_FALSE(o.timed_out || o.stopped) << c.command;
  }
}

TEST_F(CommandTest, SandboxedRunGivesTheResultText) {
  if (!sandbox_works()) GTEST_SKIP() << skip_reason;
  ToolOutcome o = shell("echo hi; exit 3");
  std::string text = command_result_text(o, 1);
  EXPECT_TRUE(text.starts_with("exit code 3, ")) << text;
  EXPECT_TRUE(text.ends_with(" s\nhi\n")) << text;
  EXPECT_FALSE(fs::exists(project / ".git"));  // the mount point is removed after the run
}

// A folder outside /tmp, which the sandbox replaces with an empty one of its own.
struct VarTmpDir {
  VarTmpDir() {
    std::string name = "/var/tmp/tovrin-test-XXXXXX";
    if (::mkdtemp(name.data())) path = name;
  }
  ~VarTmpDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST_F(CommandTest, SandboxKeepsWritesInsideAndSecretsOut) {
  if (!sandbox_works()) GTEST_SKIP() << skip_reason;
  VarTmpDir base;
  ASSERT_FALSE(base.path.empty());
  fs::create_directories(base.path / "outside");
  fs::create_directories(base.path / "home/.ssh");
  std::ofstream(base.path / "home/.ssh/id_ed25519") << "secret key";
  std::ofstream(base.path / "home/notes.txt") << "plain notes";
  context.environment["HOME"] = (base.path / "home").string();
  context.environment["GITHUB_TOKEN"] = "t";
  context.environment["TOVRIN_PASSPHRASE"] = "p";
  context.environment["My_Api_Key"] = "k";
  context.environment["CARGO_TARGET_DIR"] = "/x";
  std::string outside = (base.path / "outside/f").string();
  ToolOutcome o = shell("echo in > inside.txt && echo t > $TMPDIR/t.txt && echo bad > " + outside + "; cat " +
                        (base.path / "home/.ssh/id_ed25519").string() + " $HOME/notes.txt; env");
  EXPECT_EQ(testing::read_file(project / "inside.txt"), "in\n");
  EXPECT_EQ(testing::read_file(temporary / "t.txt"), "t\n");
  EXPECT_FALSE(fs::exists(base.path / "outside/f"));
  EXPECT_NE(o.output.find("plain notes"), std::string::npos);
  EXPECT_EQ(o.output.find("secret key"), std::string::npos);
  for (const char* name : {"GITHUB_TOKEN", "TOVRIN_PASSPHRASE", "My_Api_Key", "CARGO_TARGET_DIR"})
    EXPECT_EQ(o.output.find(std::string(name) + "="), std::string::npos) << name;
  EXPECT_NE(o.output.find("TMPDIR=" + temporary.string()), std::string::npos);
  EXPECT_NE(o.output.find("Read-only file system"), std::string::npos) << o.output;
}

TEST_F(CommandTest, ACommandThatCannotStartIsNotStarted) {
  context.settings.runs_in_sandbox = true;
  context.kind_override = SandboxMissing{"bubblewrap isn't installed"};
  ToolOutcome o = shell("echo hi");
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.seconds, 0);
  EXPECT_EQ(command_result_text(o, 1), "not run: there's no sandbox here: bubblewrap isn't installed\n");
  context.settings.runs_in_sandbox = false;
  context.settings.project = project / "no-such-folder";
  ToolOutcome missing = shell("echo hi");
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.output, "couldn't start the command: No such file or directory");
}

// An unwrapped command's environment holds no proxy, even when the context
// still holds one from an earlier sandboxed run.
TEST_F(CommandTest, AnUnwrappedCommandGetsNoProxy) {
  context.settings.runs_in_sandbox = false;
  context.proxy = ProxyHandle{"http://tovrin:k@127.0.0.1:3128", std::nullopt, 3128};
  const Environment env = command_environment(context);
  for (const char* name : {"HTTP_PROXY", "https_proxy", "NO_PROXY", "NODE_USE_ENV_PROXY"})
    EXPECT_FALSE(env.contains(name)) << name;
  EXPECT_EQ(shell("env").output.find("_PROXY="), std::string::npos);
}

// Once nobody reads a command's output its readers stop taking it: their pipes
// close, and a writer that never stops ends on the broken pipe rather than its
// output piling up in memory for nobody.
TEST_F(CommandTest, OutputNobodyReadsIsNotKept) {
  Result<StartedCommand> started = start_command(rt->executor(), context, "exec yes unread");
  ASSERT_TRUE(started) << started.error().text();
  std::shared_ptr<OutputChannel> channel = spawn_output_readers(rt->executor(), started->process);
  auto first = rt->block_on(with_timeout(channel->next(), 60s));
  ASSERT_TRUE(first && *first);
  channel.reset();
  auto ended = rt->block_on(with_timeout(started->process.wait(), 60s));
  EXPECT_TRUE(ended) << "the writer still runs: its output is still being taken";
}

TEST_F(CommandTest, EachWrapperGivesItsArgumentVector) {
  context.settings.runs_in_sandbox = false;
  auto plain = command_line_for(context, "make test");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->program, "/bin/bash");
  EXPECT_EQ(plain->args, (std::vector<std::string>{"-c", "make test"}));

  // The macOS sandbox: the policy between "-p" and the shell, and no bubblewrap layout.
  context.settings.runs_in_sandbox = true;
  context.kind_override = SandboxSeatbelt{};
  auto seatbelt = command_line_for(context, "make test");
  ASSERT_TRUE(seatbelt) << seatbelt.error().text();
  EXPECT_EQ(seatbelt->program, "/usr/bin/sandbox-exec");
  ASSERT_EQ(seatbelt->args.size(), 5u);
  EXPECT_EQ(seatbelt->args[0], "-p");
  EXPECT_NE(seatbelt->args[1].find("(subpath " + sbpl_quote(context.settings.project) + ")"), std::string::npos)
      << seatbelt->args[1];
  // The local proxy and the hosting engine stay out of reach.
  EXPECT_NE(seatbelt->args[1].find("(deny network-outbound (remote ip \"localhost:9663\") (remote ip "
                                   "\"localhost:9337\")"),
            std::string::npos)
      << seatbelt->args[1];
  EXPECT_EQ(std::vector<std::string>(seatbelt->args.begin() + 2, seatbelt->args.end()),
            (std::vector<std::string>{"/bin/bash", "-c", "make test"}));
  EXPECT_FALSE(seatbelt->layout);
}

TEST_F(CommandTest, LiveLinesReachTheSink) {
  std::vector<std::string> lines;
  RunRequest request{60s, &context, "echo first; echo last", StopSignal{}, std::nullopt,
                     [&](const std::string& line) { lines.push_back(line); }};
  RunEnd end = block(*rt, run_command_sandboxed(std::move(request)));
  ASSERT_TRUE(std::holds_alternative<ToolOutcome>(end));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().substr(0, 5) == "first" || lines.front() == "last", true);
}

TEST_F(CommandTest, TimeLimitHandsTheCommandBackThenFinishEndsTheWholeGroup) {
  // The leader and a child both ignore SIGTERM; the grandchild must not survive the stop.
  std::string marker = "9" + std::to_string(::getpid()) + "1";
  RunRequest request{0s, &context,
                     "trap '' TERM; (trap '' TERM; exec -a tovrin-test-" + marker + " sleep 600) & echo ready; wait",
                     StopSignal{}, std::nullopt, {}};
  RunEnd end = block(*rt, run_command_sandboxed(std::move(request)));
  ASSERT_TRUE(std::holds_alternative<RunningCommand>(end));
  RunningCommand running = std::move(std::get<RunningCommand>(end));
  read_until(*rt, running, "ready");
  pid_t group = *running.group;
  EXPECT_TRUE(process_group_alive(group));
  ToolOutcome o = block(*rt, finish_running_command(std::move(running)));
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.exit_code);
  EXPECT_TRUE(group_gone_eventually(group));
  EXPECT_FALSE(program_running_with("tovrin-test-" + marker));
  EXPECT_TRUE(command_result_text(o, 2).starts_with("stopped: it ran past its time limit, "));
  EXPECT_EQ(o.output, "ready\n");
}

TEST_F(CommandTest, MoveRequestHandsBack) {
  Watch<bool> moved{true};
  RunRequest request{60s, &context, "sleep 600", StopSignal{}, moved, {}};
  RunEnd end = block(*rt, run_command_sandboxed(std::move(request)));
  ASSERT_TRUE(std::holds_alternative<RunningCommand>(end));
  ToolOutcome o = block(*rt, finish_running_command(std::move(std::get<RunningCommand>(end))));
  EXPECT_TRUE(o.timed_out);
}

// A command handed back on a move that then stays in front: waited for to its
// end, stopped at the deadline, or stopped by the person.
TEST_F(CommandTest, ACommandHandedBackCanBeWaitedForInFront) {
  struct Case {
    std::string command;
    std::chrono::seconds left;
    bool stop;
    std::optional<int> code;
    bool timed_out, stopped;
  };
  const std::vector<Case> cases = {
      {"echo begun; sleep 0.2; echo done; exit 3", 60s, false, 3, false, false},
      {"sleep 600", 0s, false, std::nullopt, true, false},
      {"sleep 600", 60s, true, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    Watch<bool> moved{true};
    RunRequest request{60s, &context, c.command, StopSignal{}, moved, {}};
    RunEnd end = block(*rt, run_command_sandboxed(std::move(request)));
    ASSERT_TRUE(std::holds_alternative<RunningCommand>(end)) << c.command;
    StopSignal stop;
    if (c.stop) stop.request();
    RunningCommand running = std::move(std::get<RunningCommand>(end));
    const auto deadline = std::chrono::steady_clock::now() + c.left;
    ToolOutcome o = block(*rt, running_command_wait(std::move(running), deadline, stop));
    EXPECT_EQ(o.exit_code, c.code) << c.command;
    EXPECT_EQ(o.timed_out, c.timed_out) << c.command;
    EXPECT_EQ(o.stopped, c.stopped) << c.command;
    if (c.code) {
      EXPECT_EQ(o.output, "begun\ndone\n");
    }
  }
}

TEST_F(CommandTest, StopEndsTheRunAndItsGroup) {
  StopSignal stop;
  stop.request();
  ToolOutcome o = shell("sleep 600", 60s, stop);
  EXPECT_TRUE(o.stopped);
  EXPECT_FALSE(o.exit_code);
  EXPECT_TRUE(command_result_text(o, 1).starts_with("stopped by the person, "));
}

// With the time limit already passed and the step already stopped, both branches are
// ready as the race begins: neither may win by its place in the race, so over many runs
// the command is handed back some times and stopped others.
TEST_F(CommandTest, TwoReadyBranchesEachWinSometimes) {
  int handed_back = 0, stopped = 0;
  for (int i = 0; i < 40; ++i) {
    StopSignal stop;
    stop.request();
    RunRequest request{0s, &context, "sleep 600", stop, std::nullopt, {}};
    RunEnd end = block(*rt, run_command_sandboxed(std::move(request)));
    if (auto* running = std::get_if<RunningCommand>(&end)) {
      ++handed_back;
      (void)block(*rt, finish_running_command(std::move(*running)));
    } else {
      EXPECT_TRUE(std::get<ToolOutcome>(end).stopped);
      ++stopped;
    }
  }
  EXPECT_GT(handed_back, 0);
  EXPECT_GT(stopped, 0);
}

TEST_F(CommandTest, StoppingASandboxedCommandLeavesNothingRunning) {
  if (!sandbox_works()) GTEST_SKIP() << skip_reason;
  std::string marker = "tovrin-sandboxed-" + std::to_string(::getpid());
  RunRequest request{0s, &context,
                     "(exec -a " + marker + " sleep 600) & echo ready; exec -a " + marker + " sleep 600",
                     StopSignal{}, std::nullopt, {}};
  RunEnd end = block(*rt, run_command_sandboxed(std::move(request)));
  ASSERT_TRUE(std::holds_alternative<RunningCommand>(end));
  RunningCommand running = std::move(std::get<RunningCommand>(end));
  read_until(*rt, running, "ready");
  EXPECT_TRUE(program_running_with(marker));
  ToolOutcome o = block(*rt, finish_running_command(std::move(running)));
  EXPECT_TRUE(o.timed_out);
  EXPECT_TRUE(gone_eventually(marker));
}

TEST_F(CommandTest, FirstToEndGivesTheIndex) {
  auto index = rt->block_on([]() -> Task<Result<std::size_t>> {
    std::vector<Task<void>> tasks;
    tasks.push_back([]() -> Task<void> { (void)co_await sleep_for(60s); }());
    tasks.push_back([]() -> Task<void> { co_return; }());
    tasks.push_back([]() -> Task<void> { (void)co_await sleep_for(60s); }());
    co_return co_await first_to_end(std::move(tasks));
  }());
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 1u);
}

}  // namespace
}  // namespace tovrin::agent
