// The status line: its cleaned output, its input, the runner's pacing and
// notes, and the command runner with its limit and its process group.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/tui/live/status_line.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

using tovrin::testing::program_running_with;
using tovrin::testing::TempDir;

TEST(StatusLineText, CleansToOneLine) {
  const struct {
    std::string bytes;
    std::size_t columns;
    const char* want;
  } cases[] = {
      {"a\tb\nsecond", 80, "a b"},
      {"\x1b[1;32mok\x1b[0m\tthere\nx", 80, "ok there"},
      {"\x1b]0;title\x07word", 80, "word"},
      {"\x1b]0;title\x1b\\word", 80, "word"},
      {"  \xe2\x80\x8bspaced\u202e  ", 80, "spaced"},
      {"abcdefghijklmnop", 10, "abcdefghi…"},
      {"abcdefghij", 10, "abcdefghij"},
      {"\xc2\x9b" "31mred\r\nx", 80, "red"},
      // A C1 introducer just after a sequence starts the next one.
      {"\x1b[\xc2\x9b" "31mword", 80, "word"},
      {"\x1b[1\xc2\x9d" "0;title\x07word", 80, "word"},
      {"bad \xff byte", 80, "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_text_clean(c.bytes, c.columns), c.want) << c.bytes;
}

TEST(StatusLineInput, KeysInOrderAndTheBranchFromAGitFile) {
  TempDir dir;
  const std::filesystem::path repo = dir.path() / "repo", work = dir.path() / "work";
  std::filesystem::create_directories(repo / "wt");
  std::filesystem::create_directories(work / "sub");
  std::ofstream(work / ".git") << "gitdir: ../repo/wt\n";
  std::ofstream(repo / "wt" / "HEAD") << "ref: refs/heads/feature/x\n";
  EXPECT_EQ(git_branch_of_folder(work / "sub"), "feature/x");
  std::ofstream(repo / "wt" / "HEAD", std::ios::trunc) << "0123456789abcdef0123456789abcdef01234567\n";
  EXPECT_EQ(git_branch_of_folder(work), std::nullopt);

  LiveFacts f;
  f.place_key = "your server lab";
  f.model_name = "stub-model";
  f.budget_micro = 2'000'000;
  f.context_window = 8192;
  f.task_id = "t1";
  EXPECT_EQ(status_line_input(f, "0.1.1").dump(),
            R"({"branch":null,"context":{"used_tokens":0,"window_tokens":8192},)"
            R"("credits":{"budget_micro_credits":2000000,"spent_micro_credits":0},"folder":null,"mode":"ask",)"
            R"("model":"stub-model","place":"your server","schema":1,"server":"lab",)"
            R"("task":{"id":"t1","name":null},"tovrin":"0.1.1"})");
}

TEST(StatusLineRunner, OutcomesNotesAndTimeOuts) {
  StatusLineRunner runner = status_line_state_new("true", "/");
  RunOutcome ok;
  ok.exited = true;
  ok.stdout_bytes = "hello\n";
  EXPECT_EQ(status_line_outcome(runner, ok, 80).first, "hello");
  RunOutcome boom;
  boom.exited = true;
  boom.code = 1;
  boom.error_line = "boom";
  auto failed = status_line_outcome(runner, boom, 80);
  EXPECT_EQ(failed.first, std::nullopt);
  EXPECT_EQ(failed.second, "your status line ended with exit 1: boom");
  EXPECT_EQ(status_line_outcome(runner, boom, 80).second, std::nullopt) << "a failure is told once";
  RunOutcome signalled;
  StatusLineRunner other = status_line_state_new("true", "/");
  EXPECT_EQ(status_line_outcome(other, signalled, 80).second, "your status line ended with a signal");

  RunOutcome late;
  late.timed_out = true;
  StatusLineRunner slow = status_line_state_new("true", "/");
  (void)status_line_outcome(slow, ok, 80);
  (void)status_line_outcome(slow, late, 80);
  (void)status_line_outcome(slow, ok, 80);  // a good run in between resets the count
  (void)status_line_outcome(slow, late, 80);
  EXPECT_FALSE(status_line_outcome(slow, late, 80).second);
  const auto third = status_line_outcome(slow, late, 80);
  EXPECT_EQ(third.second, "your status line ran past 2 s 3 times in a row, so it's off until tovrin code starts again");
  EXPECT_TRUE(slow.disabled());
}

TEST(StatusLineRunner, RunsAtMostOnceASecondAndOnlyWhenTheInputChanged) {
  TempDir dir;
  const std::filesystem::path count = dir.path() / "count";
  StatusLineRunner runner = status_line_state_new("cat > /dev/null; echo x >> '" + count.string() + "'; echo ok", dir.path().string());
  LiveFacts f;
  auto runs = [&] {
    std::ifstream in(count);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  EXPECT_FALSE(status_line_refresh(runner, f, "0.1.1", 0, 80).changed);
  runner.wait_for_run(std::chrono::seconds(5));
  const StatusLineRefresh got = status_line_refresh(runner, f, "0.1.1", 999, 80);
  EXPECT_TRUE(got.changed);
  EXPECT_EQ(runner.last_text(), "ok");
  EXPECT_FALSE(runner.running()) << "999 ms later nothing starts";
  (void)status_line_refresh(runner, f, "0.1.1", 2000, 80);
  EXPECT_FALSE(runner.running()) << "the same input runs nothing";
  f.model_name = "other";
  (void)status_line_refresh(runner, f, "0.1.1", 3000, 80);
  EXPECT_TRUE(runner.running());
  runner.wait_for_run(std::chrono::seconds(5));
  EXPECT_FALSE(status_line_refresh(runner, f, "0.1.1", 3001, 80).changed) << "the same text is no change";
  EXPECT_EQ(runs(), 2);
}

TEST(ShellCommandRun, OutputLimitsTimeOutsAndTheProcessGroup) {
  TempDir dir;
  auto slot = std::make_shared<ChildSlot>();
  const std::string folder = dir.path().string();
  RunOutcome big = shell_command_run("head -c 10000 /dev/zero | tr '\\0' a", folder, "", std::chrono::seconds(5), slot);
  EXPECT_TRUE(big.exited);
  EXPECT_EQ(big.stdout_bytes.size(), 8192u);

  RunOutcome input = shell_command_run("cat; pwd", folder, "{\"schema\":1}\n", std::chrono::seconds(5), slot);
  EXPECT_EQ(input.stdout_bytes, "{\"schema\":1}\n" + folder + "\n");

  RunOutcome slow = shell_command_run("echo first >&2; echo second >&2; sleep 7341 & sleep 7342", folder, "",
                                      std::chrono::seconds(2), slot);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.exited);
  EXPECT_EQ(slow.stdout_bytes, "");
  EXPECT_EQ(slow.error_line, "first");
  EXPECT_EQ(slot->pid, 0);

  RunOutcome left = shell_command_run("sleep 7343 & echo up", folder, "", std::chrono::seconds(5), slot);
  EXPECT_TRUE(left.exited);
  EXPECT_EQ(left.stdout_bytes, "up\n");
  // Ended at once, but a busy machine may take a moment to reap them.
  for (int i = 0; i < 100 && (program_running_with("sleep 7341") || program_running_with("sleep 7343")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(program_running_with("sleep 7341"));
  EXPECT_FALSE(program_running_with("sleep 7343")) << "what the shell left running ends with it";

  RunOutcome killed = shell_command_run("kill -9 $$", folder, "", std::chrono::seconds(5), slot);
  EXPECT_FALSE(killed.exited);
  EXPECT_FALSE(killed.timed_out);

  RunOutcome wide = shell_command_run("printf '%0200d' 0 >&2; exit 4", folder, "", std::chrono::seconds(5), slot);
  EXPECT_EQ(wide.code, 4);
  EXPECT_TRUE(wide.error_line.ends_with("…"));
  EXPECT_EQ(wide.error_line.size(), 119u + 3u);

  // No temporary file of a run is left with a name.
  ::setenv("TMPDIR", folder.c_str(), 1);
  (void)shell_command_run("cat >/dev/null", folder, "x", std::chrono::seconds(5), slot);
  ::unsetenv("TMPDIR");
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tovrin-status-")) << e.path();
}

TEST(ShellCommandRun, NoPipeLeftIsACommandThatCouldNotStart) {
  // In a child with every descriptor taken, neither the input file nor a pipe
  // can be made: the outcome says so in the system's words and runs nothing.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const rlimit none{3, 3};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    auto slot = std::make_shared<ChildSlot>();
    const RunOutcome run = shell_command_run("echo ran", "/", "x", std::chrono::seconds(5), slot);
    const std::string said = run.error_line + "|" + run.stdout_bytes + "|" + (run.exited ? "exited" : "");
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char piece[512];
  for (ssize_t n; (n = ::read(report[0], piece, sizeof piece)) > 0;) said.append(piece, std::size_t(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "it couldn't start: " + std::string(std::strerror(EMFILE)) + "||");
}

}  // namespace
}  // namespace tovrin::tui
