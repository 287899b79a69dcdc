#include "base/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/tether.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;

// A safety net against a hang, never a timing check.
constexpr auto kNet = 60s;

// This test program is its own tether, as the program is: started as one, it becomes
// the child before any test starts.
const bool kTetherChecked = (tether_check(testing::own_args()), true);

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    rt = std::move(*made);
  }

  Result<RunOutput> run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                        RunLimits limits = {}, Environment env = {}) {
    std::string program = args.front();
    args.erase(args.begin());
    return rt->block_on(with_timeout(
        run_to_end(std::move(program), std::move(args), std::move(env), std::move(stdin_text), std::move(limits)),
        kNet));
  }

  std::unique_ptr<Runtime> rt;
};

TEST_F(ProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus want;
    std::string words;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}, "exit code 0"},
      {"exit 7", {7, 0}, "exit code 7"},
      {"exit 255", {255, 0}, "exit code 255"},
      {"kill -TERM $$", {0, SIGTERM}, "killed by signal 15 (SIGTERM)"},
      {"kill -KILL $$", {0, SIGKILL}, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto r = run({"sh", "-c", c.script});
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->status, c.want) << c.script;
    EXPECT_EQ(r->status.describe(), c.words);
    EXPECT_EQ(r->status.success(), c.want == ExitStatus{}) << c.script;
  }
}

// A signal that wrote a core says so. The shell raises its own core limit as
// far as the hard limit lets it and dumps into a folder of the test's.
TEST_F(ProcessTest, ASignalThatWroteACoreSaysSo) {
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max == 0) GTEST_SKIP() << "no core may be written here";
  // A core handed to a program instead of a file may be refused by it, and
  // isn't this test's to leave in the system's keeping.
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern.front() == '|' || pattern.front() == '/')
    GTEST_SKIP() << "cores aren't written into the working folder here";
  testing::TempDir dir;
  auto r = run({"sh", "-c", "cd '" + dir.path().string() + "' && ulimit -c \"$(ulimit -Hc)\" && kill -SEGV $$"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, (ExitStatus{0, SIGSEGV, true})) << r->status.describe();
  EXPECT_EQ(r->status.describe(), "killed by signal 11 (SIGSEGV) (core dumped)");
}

TEST_F(ProcessTest, EnvironmentIsExactlyWhatWasGiven) {
  // `env` is found on this process's PATH, yet the child gets no PATH of its own.
  auto r = run({"env"}, std::nullopt, {}, {{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out.bytes, "A=1\nB=two words\nEMPTY=\n");

  auto none = run({"env"});
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(none->out.bytes, "");

  auto bad = run({"env"}, std::nullopt, {}, {{"A=B", "1"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "starting env: \"A=B\" isn't an environment variable's name");
}

TEST_F(ProcessTest, ChildFindsProgramsOnItsOwnPath) {
  testing::TempDir dir;
  auto tool = dir.write("bin/only-here", "#!/bin/sh\necho found\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  auto r = run({"only-here"}, std::nullopt, {}, {{"PATH", (dir.path() / "bin").string()}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out.bytes, "found\n");
}

// A PATH entry that names no folder of its own (empty, ".", or relative) would
// be the folder the command runs in, so a project's own program would start in
// place of the system's: such entries are passed over.
TEST_F(ProcessTest, RelativePathEntriesFindNoProgram) {
  testing::TempDir dir;
  const std::string script = "#!/bin/sh\n: > '" + (dir.path() / "ran").string() + "'\n";
  for (const char* rel : {"planted", "bin/planted"})
    ASSERT_EQ(::chmod(dir.write(rel, script).c_str(), 0755), 0);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string paths[] = {":/nonexistent", "/nonexistent:", "/nonexistent::/nonexistent", ".", "bin", "./bin"};
  for (const std::string& path : paths) {
    auto r = run({"planted"}, std::nullopt, {}, {{"PATH", path}});
    EXPECT_FALSE(r.has_value()) << path;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().os_errno(), ENOENT) << path << ": " << r.error().text();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran")) << path;
  }
  std::filesystem::current_path(was);
  auto found = run({"planted"}, std::nullopt, {}, {{"PATH", (dir.path() / "bin").string()}});
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ran"));
}

TEST_F(ProcessTest, WorksInTheFolderGiven) {
  testing::TempDir dir;
  auto r = run({"pwd"}, std::nullopt, {.cwd = dir.path()});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out.bytes, std::filesystem::canonical(dir.path()).string() + "\n");

  auto missing = run({"pwd"}, std::nullopt, {.cwd = dir.path() / "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "starting pwd: the folder " + (dir.path() / "nope").string() + ": No such file or directory");
}

TEST_F(ProcessTest, MissingProgramIsAnErrorValue) {
  for (std::string program : {"/nonexistent/tovrin-no-such-program", "tovrin-no-such-program"}) {
    auto r = run({program});
    ASSERT_FALSE(r.has_value()) << program;
    EXPECT_EQ(r.error().text(), "starting " + program + ": No such file or directory");
    EXPECT_EQ(r.error().os_errno(), ENOENT);
  }
}

std::string field(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "(missing)";
}

// Started directly or through the tether, which is this test program itself.
TEST_F(ProcessTest, ChildStartsCleanInAGroupOfItsOwn) {
  for (const bool tethered : {false, true}) {
    SCOPED_TRACE(tethered ? "through the tether" : "directly");
    // This thread ignores two signals, blocks another and holds a descriptor without
    // close-on-exec: the child must see none of it.
    struct sigaction ignore{}, old_pipe{}, old_int{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGINT, &ignore, &old_int);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    int leaked = ::open("/dev/null", O_RDONLY);

    auto spawned = Process::spawn(rt->executor(), {.program = "sh",
                                                   .args = {"-c", "cat /proc/self/status; echo; ls /proc/$$/fd; "
                                                                  "cut -d' ' -f1,5 /proc/$$/stat; echo \"$0 $1\"",
                                                            "zero", "one"},
                                                   .env = {{"PATH", "/usr/bin:/bin"}},
                                                   .die_with_parent = tethered});
    ::close(leaked);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();

    Captured out;
    auto pipe = spawned->take_stdout();
    ASSERT_TRUE(rt->block_on(with_timeout(pipe->drain(out, 1 << 20), kNet)).has_value());
    auto ended = rt->block_on(with_timeout(spawned->wait(), kNet));
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    EXPECT_TRUE(ended->success());

    auto blank = out.bytes.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << out.bytes;
    std::string status = out.bytes.substr(0, blank);
    EXPECT_EQ(field(status, "SigBlk"), "0000000000000000");
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored in the
    // child and offers no way to reset them; no other signal may be ignored.
    EXPECT_EQ(std::stoull(field(status, "SigIgn"), nullptr, 16) & ~0x180000000ull, 0u) << field(status, "SigIgn");
    // Then one line per open descriptor, the shell's pid and group, and its arguments.
    std::istringstream rest(out.bytes.substr(blank + 2));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rest, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "zero one");
    lines.pop_back();
    std::string pid = std::to_string(spawned->pid());
    EXPECT_EQ(lines.back(), pid + " " + pid) << "the shell is not the leader of its own group";
    lines.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2"}));
  }
}

// The thread that starts a tethered child ends once the child runs its own program;
// the child is then killed with it. (The program's threads live as long as it does,
// so a tethered child dies with the program, however the program ends.)
TEST_F(ProcessTest, ATetheredChildEndsWithTheThreadThatStartedIt) {
  testing::TempDir dir;
  const std::string up = (dir.path() / "up").string();
  std::optional<Result<Process>> spawned;
  std::thread starter([&] {
    spawned.emplace(Process::spawn(rt->executor(), {.program = "/bin/sh",
                                                    .args = {"-c", "echo > " + up + "; exec sleep 600"},
                                                    .stdout_to = OutputTo::Null,
                                                    .stderr_to = OutputTo::Null,
                                                    .die_with_parent = true}));
    // Safety net, not a timing check: the shell writes the file within moments.
    for (int i = 0; i < 3000 && !std::filesystem::exists(up); ++i) std::this_thread::sleep_for(10ms);
  });
  starter.join();
  ASSERT_TRUE(spawned && *spawned) << (spawned ? (*spawned).error().text() : "not started");
  ASSERT_TRUE(std::filesystem::exists(up));
  auto ended = rt->block_on(with_timeout((**spawned).wait(), kNet));
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_EQ(*ended, (ExitStatus{0, SIGKILL})) << ended->describe();
}

// What can't start through the tether fails the spawn with the system's reason, as
// an untethered spawn does, rather than starting a child that ends at once.
TEST_F(ProcessTest, ATetheredProgramThatCantStartFailsItsSpawn) {
  testing::TempDir dir;
  const auto plain = dir.write("not-a-program", "just text\n");  // no execute permission
  const auto odd = dir.write("no-interpreter", "#!/no/such/interpreter\n");
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    int code;
  };
  for (const Case& c : {Case{plain.string(), EACCES}, Case{odd.string(), ENOENT},
                        Case{(dir.path() / "missing").string(), ENOENT}}) {
    auto spawned = Process::spawn(rt->executor(), {.program = c.program, .die_with_parent = true});
    ASSERT_FALSE(spawned.has_value()) << c.program;
    EXPECT_EQ(spawned.error().os_errno(), c.code) << c.program << ": " << spawned.error().text();
  }
  // A program that runs still runs, and the report's descriptor doesn't reach it.
  auto r = rt->block_on([]() -> Task<Result<std::string>> {
    const Executor ex = co_await boost::asio::this_coro::executor;
    Result<Process> p = Process::spawn(ex, {.program = "/bin/sh",
                                            .args = {"-c", "test -e /proc/self/fd/3 && echo open || echo closed"},
                                            .stdout_to = OutputTo::Pipe,
                                            .die_with_parent = true});
    if (!p) co_return std::unexpected(p.error());
    Captured out;
    auto pipe = p->take_stdout();
    (void)co_await pipe->drain(out, 1 << 16);
    (void)co_await p->wait();
    co_return out.bytes;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "closed\n");
}

TEST_F(ProcessTest, StdinPipeRoundTrip) {
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += "line " + std::to_string(i) + "\n";
  auto r = run({"cat"}, text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.bytes.size(), text.size());
  EXPECT_TRUE(r->out.bytes == text);

  // A child that stops reading early is not a failure of the run.
  auto head = run({"head", "-c", "5"}, text);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->out.bytes, "line ");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  const std::string script = "head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero";
  auto r = run({"sh", "-c", script});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.bytes.size(), 5'000'000u);
  EXPECT_EQ(r->err.bytes.size(), 3'000'000u);
  EXPECT_FALSE(r->out.truncated);

  auto capped = run({"sh", "-c", script}, std::nullopt, {.output_cap = 1000});
  ASSERT_TRUE(capped.has_value()) << capped.error().text();
  EXPECT_TRUE(capped->status.success());
  EXPECT_EQ(capped->out.bytes.size(), 1000u);
  EXPECT_TRUE(capped->out.truncated);
  EXPECT_EQ(capped->err.bytes.size(), 1000u);
  EXPECT_TRUE(capped->err.truncated);
}

// Reads one line from the pipe (the child writes it in one go).
Task<Result<std::string>> first_line(Pipe* pipe) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    auto got = co_await pipe->read_some({&c, 1});
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return fail("the stream ended before a line");
    line += c;
  }
  line.pop_back();
  co_return line;
}

// Whether the process is there and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Under the guard a child still starts clean (three descriptors, in the guard's
// group) and the guard ends as the child ended; what can't start fails the spawn.
TEST_F(ProcessTest, AGuardedChildEndsAsItsProgramEnds) {
  struct Case {
    std::string script;
    ExitStatus end;
    std::string out;  // with "{group}" for the guard's id
  };
  // The shell's descriptors are listed into a file from a subshell, which opens the
  // file itself: a pipeline would have the shell hold the pipe's two ends, and a plain
  // redirection its saved standard output, while ls may already be reading its list.
  testing::TempDir dir;
  const std::string listed = (dir.path() / "fds").string();
  const Case cases[] = {
      {"(ls /proc/$$/fd) > " + listed + "; tr '\n' ' ' < " + listed + "; cut -d' ' -f5 /proc/$$/stat; exit 3",
       ExitStatus{3, 0}, "0 1 2 {group}\n"},
      {"kill -TERM $$", ExitStatus{0, SIGTERM}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto spawned = Process::spawn(rt->executor(), {.program = "/bin/sh", .args = {"-c", c.script}, .guard_group = true});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    Captured out;
    auto pipe = spawned->take_stdout();
    ASSERT_TRUE(rt->block_on(with_timeout(pipe->drain(out, 1 << 16), kNet)).has_value());
    auto ended = rt->block_on(with_timeout(spawned->wait(), kNet));
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    EXPECT_EQ(*ended, c.end) << ended->describe();
    std::string want = c.out;
    if (auto at = want.find("{group}"); at != std::string::npos) want.replace(at, 7, std::to_string(spawned->pid()));
    EXPECT_EQ(out.bytes, want);
  }
  auto missing = Process::spawn(rt->executor(), {.program = "/no/such/program", .guard_group = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_errno(), ENOENT) << missing.error().text();
}

// A child killed alone (as bubblewrap is when its own parent dies under it) leaves
// its group's other processes to the guard, which ends them with it.
TEST_F(ProcessTest, AGuardEndsWhatItsChildLeftInTheGroup) {
  auto spawned = Process::spawn(
      rt->executor(), {.program = "/bin/sh", .args = {"-c", "sleep 600 & echo $$ $!; wait"}, .guard_group = true});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  auto out = spawned->take_stdout();
  auto line = rt->block_on(with_timeout(first_line(out.get()), kNet));
  ASSERT_TRUE(line.has_value()) << line.error().text();
  pid_t shell = 0, sleeper = 0;
  std::istringstream(*line) >> shell >> sleeper;
  ASSERT_GT(sleeper, 0) << *line;
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  auto ended = rt->block_on(with_timeout(spawned->wait(), kNet));
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_EQ(*ended, (ExitStatus{0, SIGKILL})) << ended->describe();
  EXPECT_FALSE(running(sleeper)) << "the shell's sleep outlived it";
  ::kill(sleeper, SIGKILL);
}

// The thread that started a guarded child ends (as this program's end would): the
// guard ends the whole group, the child's own children with it.
TEST_F(ProcessTest, AGuardEndsTheWholeGroupWithTheThreadThatStartedIt) {
  testing::TempDir dir;
  const std::string up = (dir.path() / "up").string();
  std::optional<Result<Process>> spawned;
  std::thread starter([&] {
    spawned.emplace(Process::spawn(rt->executor(), {.program = "/bin/sh",
                                                    .args = {"-c", "sleep 600 & echo $! > " + up + ".new; mv " + up +
                                                                       ".new " + up + "; exec sleep 600"},
                                                    .stdout_to = OutputTo::Null,
                                                    .stderr_to = OutputTo::Null,
                                                    .guard_group = true}));
    // Safety net, not a timing check: the shell writes the file within moments.
    for (int i = 0; i < 3000 && !std::filesystem::exists(up); ++i) std::this_thread::sleep_for(10ms);
  });
  starter.join();
  ASSERT_TRUE(spawned && *spawned) << (spawned ? (*spawned).error().text() : "not started");
  std::ifstream written(up);
  pid_t sleeper = 0;
  ASSERT_TRUE(written >> sleeper);
  auto ended = rt->block_on(with_timeout((**spawned).wait(), kNet));
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_FALSE(ended->success()) << ended->describe();
  // The guard kills the group before it ends; a kill a moment ago may still be landing.
  for (int i = 0; i < 3000 && running(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(sleeper)) << "the background sleep outlived the guard";
  ::kill(sleeper, SIGKILL);
}

TEST_F(ProcessTest, StopKillsAGroupThatIgnoresSigterm) {
  // The shell and its background grandchild both ignore SIGTERM; both hold stdout.
  auto spawned = Process::spawn(rt->executor(), {.program = "sh",
                                                 .args = {"-c", "trap '' TERM; sleep 1000 & echo $!; wait"},
                                                 .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  auto out = spawned->take_stdout();
  auto grandchild = rt->block_on(with_timeout(first_line(out.get()), kNet));
  ASSERT_TRUE(grandchild.has_value()) << grandchild.error().text();

  auto stopped = rt->block_on(spawned->stop(50ms));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_EQ(stopped->signal, SIGKILL);
  // The end of stdout means every holder of its write end is gone, the grandchild too.
  Captured rest;
  EXPECT_TRUE(rt->block_on(with_timeout(out->drain(rest, 1024), kNet)).has_value())
      << "the grandchild " << *grandchild << " outlived stop()";

  auto again = rt->block_on(spawned->stop(50ms));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *stopped);
}

TEST_F(ProcessTest, StopEndsAnOrdinaryChildWithSigterm) {
  auto spawned = Process::spawn(rt->executor(), {.program = "sleep", .args = {"1000"}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  auto stopped = rt->block_on(spawned->stop(kNet));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_EQ(stopped->signal, SIGTERM);
}

TEST_F(ProcessTest, StoppingTogetherWakesWhenTheyEndAndKillsWhatIgnoresSigterm) {
  // Ordinary children end on SIGTERM: the wait ends with them, long before its limit.
  auto a = Process::spawn(rt->executor(), {.program = "sleep", .args = {"1000"}});
  auto b = Process::spawn(rt->executor(), {.program = "sleep", .args = {"1000"}});
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto started = std::chrono::steady_clock::now();
  Process* const both[] = {&*a, &*b};
  Process::stop_together(both, kNet);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kNet / 2) << "the wait ran to its limit";
  for (Process* p : both) {
    auto ended = rt->block_on(with_timeout(p->wait(), kNet));
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    EXPECT_EQ(ended->signal, SIGTERM);
  }

  // One that ignores SIGTERM, with a grandchild that does too, beside one that doesn't.
  auto firm = Process::spawn(rt->executor(), {.program = "sh",
                                              .args = {"-c", "trap '' TERM; sleep 1000 & echo $!; wait"},
                                              .env = {{"PATH", "/usr/bin:/bin"}}});
  auto plain = Process::spawn(rt->executor(), {.program = "sleep", .args = {"1000"}});
  ASSERT_TRUE(firm.has_value() && plain.has_value());
  auto out = firm->take_stdout();
  ASSERT_TRUE(rt->block_on(with_timeout(first_line(out.get()), kNet)).has_value());  // its trap is set
  Process* const mixed[] = {&*firm, nullptr, &*plain};
  Process::stop_together(mixed, 200ms);
  auto firm_end = rt->block_on(with_timeout(firm->wait(), kNet));
  auto plain_end = rt->block_on(with_timeout(plain->wait(), kNet));
  ASSERT_TRUE(firm_end.has_value() && plain_end.has_value());
  EXPECT_EQ(firm_end->signal, SIGKILL);
  EXPECT_EQ(plain_end->signal, SIGTERM);
  Captured rest;
  EXPECT_TRUE(rt->block_on(with_timeout(out->drain(rest, 1024), kNet)).has_value()) << "the grandchild outlived the stop";

  // A server that ends at once on SIGTERM, whose own child takes a moment to end on
  // it: the group has the time limit still, and nothing of it is killed.
  auto wrapper = Process::spawn(
      rt->executor(),
      {.program = "sh",
       .args = {"-c", R"(sh -c 'trap "sleep 0.2; echo finished; exit 0" TERM; echo ready; while :; do sleep 1; done' & wait)"},
       .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(wrapper.has_value()) << wrapper.error().text();
  auto said = wrapper->take_stdout();
  ASSERT_TRUE(rt->block_on(with_timeout(first_line(said.get()), kNet)).has_value());  // its trap is set
  const auto asked = std::chrono::steady_clock::now();
  Process* const one[] = {&*wrapper};
  Process::stop_together(one, kNet);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kNet / 2) << "the wait ran to its limit";
  Captured after;
  ASSERT_TRUE(rt->block_on(with_timeout(said->drain(after, 1024), kNet)).has_value());
  EXPECT_EQ(after.bytes, "finished\n") << "the server's child was killed while it was ending";
  auto wrapper_end = rt->block_on(with_timeout(wrapper->wait(), kNet));
  ASSERT_TRUE(wrapper_end.has_value());
  EXPECT_EQ(wrapper_end->signal, SIGTERM);

  // Reaped children are left alone.
  Process::stop_together(both, kNet);
}

TEST_F(ProcessTest, TimeLimitStopsTheChild) {
  auto r = run({"sleep", "1000"}, std::nullopt, {.timeout = 50ms, .stop_grace = kNet});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGTERM);
}

TEST_F(ProcessTest, CancellingARunStopsItsChild) {
  // The outer time limit cancels run_to_end itself; it still stops and reaps the
  // child (else this would wait for `sleep`) and reports the limit as a value.
  auto r = rt->block_on(with_timeout(run_to_end("sleep", {"1000"}, {}, std::nullopt, {.stop_grace = kNet}), 50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "timed out after 50 ms");
}

TEST_F(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto spawned = Process::spawn(rt->executor(), {.program = "sleep", .args = {"1000"}});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    pid = spawned->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, not a zombie: the number is free again.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, ManyChildrenAreWaitedForAtOnce) {
  // All children are alive before any wait starts; each ends when its line arrives.
  constexpr int kChildren = 20;
  std::vector<Process> children;
  for (int i = 0; i < kChildren; ++i) {
    auto spawned = Process::spawn(rt->executor(), {.program = "sh",
                                                   .args = {"-c", "read line; exit $line"},
                                                   .env = {{"PATH", "/usr/bin:/bin"}},
                                                   .stdin_from = StdinFrom::Pipe,
                                                   .stdout_to = OutputTo::Null});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    children.push_back(std::move(*spawned));
  }
  std::vector<int> codes(kChildren, -1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kChildren; ++i) {
    waiters.emplace_back([&, i] {
      auto r = rt->block_on(with_timeout(
          [](Process* p, int n) -> Task<Result<ExitStatus>> {
            auto in = p->take_stdin();
            std::string line = std::to_string(n) + "\n";
            auto wrote = co_await in->write_all(line);
            if (!wrote) co_return std::unexpected(wrote.error());
            in->close();
            co_return co_await p->wait();
          }(&children[i], i + 100),
          kNet));
      codes[i] = r ? r->code : -2;
    });
  }
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(codes[i], i + 100);
}

TEST_F(ProcessTest, WriteToAClosedChildIsEpipeNotADeath) {
  auto spawned = Process::spawn(rt->executor(), {.program = "true", .stdin_from = StdinFrom::Pipe});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  ASSERT_TRUE(rt->block_on(spawned->wait()).has_value());
  auto in = spawned->take_stdin();
  std::string big(1 << 20, 'x');
  Status wrote = rt->block_on(in->write_all(big));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().os_errno(), EPIPE);
}

TEST_F(ProcessTest, StandardInputCanBeAnOpenFileOfTheCallers) {
  tovrin::testing::TempDir dir;
  const std::filesystem::path path = dir.write("input", "from the file\n");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  auto spawned = Process::spawn(rt->executor(), {.program = "cat",
                                                 .env = {{"PATH", "/usr/bin:/bin"}},
                                                 .stdin_from = StdinFrom::File,
                                                 .stdin_fd = fd,
                                                 .stdout_to = OutputTo::Pipe,
                                                 .stderr_to = OutputTo::Null});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  auto out = spawned->take_stdout();
  Captured got;
  ASSERT_TRUE(rt->block_on(with_timeout(out->drain(got, 1024), kNet)).has_value());
  EXPECT_EQ(got.bytes, "from the file\n");
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller keeps its descriptor";
  ::close(fd);

  auto refused = Process::spawn(rt->executor(), {.program = "cat", .stdin_from = StdinFrom::File, .stdin_fd = 0});
  EXPECT_FALSE(refused.has_value()) << "only a descriptor above the standard streams is taken";
}

// The runner stops its children by their groups, so one left in this process's group
// is for a caller that waits for it itself.
TEST_F(ProcessTest, OnlyAnUnwatchedChildStaysInThisGroup) {
  auto refused = Process::spawn(rt->executor(), {.program = "true", .same_group = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_errno(), EINVAL);
  for (const bool tethered : {false, true}) {
    SCOPED_TRACE(tethered ? "through the tether" : "directly");
    Result<pid_t> pid = spawn_unwatched({.program = "sleep",
                                         .args = {"600"},
                                         .env = {{"PATH", "/usr/bin:/bin"}},
                                         .stdout_to = OutputTo::Null,
                                         .stderr_to = OutputTo::Null,
                                         .die_with_parent = tethered,
                                         .same_group = true});
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    const pid_t group = ::getpgid(*pid);
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    EXPECT_EQ(group, ::getpgrp());
  }
}

}  // namespace
}  // namespace tovrin
