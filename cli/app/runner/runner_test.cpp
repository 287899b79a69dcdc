// The runner's own helpers: counted words, TOML strings, the release-check
// switch, and ending the process at once without losing printed output.
#include "cli/app/runner/runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace tovrin::app {
namespace {

TEST(RunnerText, CountWordsAndTomlStrings) {
  EXPECT_EQ(count_words(1, "task", "tasks"), "1 task");
  EXPECT_EQ(count_words(0, "task", "tasks"), "0 tasks");
  EXPECT_EQ(count_words(12, "check", "checks"), "12 checks");
  EXPECT_EQ(toml_string_text("plain \xc3\xa9"), "\"plain \xc3\xa9\"");
  EXPECT_EQ(toml_string_text("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007F\"");
  EXPECT_EQ(toml_string_text(""), "\"\"");
}

TEST(RunnerText, ReleaseCheckIsOffWithJsonAndInPipes) {
  Cli cli;
  cli.json = true;
  EXPECT_FALSE(release_check_wanted(cli));
  cli.json = false;
  // The test's standard output is not both terminals under ctest, or the answer
  // follows the command word.
  if (!::isatty(1) || !::isatty(2)) {
    EXPECT_FALSE(release_check_wanted(cli));
  }
}

TEST(ExitNow, FlushesStandardOutputFirst) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    static char buffer[4096];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::fputs("printed before the end", stdout);
    exit_process_now(3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, "printed before the end");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace tovrin::app
