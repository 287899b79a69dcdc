// The task read from standard input (its size bound, its text check, its
// trailing white space) and the editor's standard streams kept to themselves.
#include "cli/app/code/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/app/runner/code_task.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

// What `code --run -` makes of these bytes on standard input.
Result<std::string> task_of(const testing::TempDir& dir, const std::string& bytes) {
  const std::filesystem::path file = dir.write("stdin", bytes);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Result<std::string> task = code_read_task_stdin("-", fd);
  ::close(fd);
  return task;
}

TEST(TaskFromStandardInput, TheBoundTheTextAndTheEnd) {
  testing::TempDir dir;
  constexpr std::size_t kMiB = 1'048'576;
  const std::string over = "the task on standard input is over 1 MB: put what it needs in a file, and name the file in "
                           "a shorter task with @FILE";
  Result<std::string> whole = task_of(dir, std::string(kMiB, 'a'));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), kMiB);
  Result<std::string> one_more = task_of(dir, std::string(kMiB + 1, 'a'));
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().text(), over);
  // The size is told before the text is looked at.
  Result<std::string> not_text = task_of(dir, std::string(kMiB + 1, '\xff'));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().text(), over);
  EXPECT_EQ(task_of(dir, "\n\n\n").error().text(),
            "standard input had no task: echo \"add a retry to the uploader\" | tovrin code --run -");
  EXPECT_EQ(task_of(dir, "  fix it\n").value(), "  fix it");
  // A task on the command line is taken as it is: standard input isn't read.
  EXPECT_EQ(code_read_task_stdin(" fix ", -1).value(), " fix ");
}

// Whatever else reads standard input afterwards reads nothing, and what is
// written to descriptor 1 goes to standard error; the editor keeps both ends.
TEST(EditorStreams, TheKeptCopiesAreTheEditorsAndTheStreamsPointElsewhere) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "request\n", 8), 8);
  ::close(in[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(in[0], STDIN_FILENO), 0);
  ASSERT_GE(::dup2(out[1], STDOUT_FILENO), 0);
  ASSERT_GE(::dup2(err[1], STDERR_FILENO), 0);
  Result<std::pair<int, int>> kept = code::acp_take_stdio();
  char byte = 0;
  const ssize_t stray_read = ::read(STDIN_FILENO, &byte, 1);
  const bool stray = ::write(STDOUT_FILENO, "stray\n", 6) == 6;
  char request[8] = {};
  const ssize_t editor_read = kept ? ::read(kept->first, request, sizeof request) : -1;
  const bool answer = kept && ::write(kept->second, "{}\n", 3) == 3;
  const int in_flags = kept ? ::fcntl(kept->first, F_GETFD) : -1;
  const int out_flags = kept ? ::fcntl(kept->second, F_GETFD) : -1;
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_in, saved_out, saved_err}) ::close(fd);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_GE(kept->first, 3);
  EXPECT_GE(kept->second, 3);
  EXPECT_TRUE(in_flags & FD_CLOEXEC);
  EXPECT_TRUE(out_flags & FD_CLOEXEC);
  ::close(kept->first);
  ::close(kept->second);
  EXPECT_EQ(stray_read, 0) << "standard input reads the null device";
  EXPECT_EQ(std::string(request, std::size_t(std::max<ssize_t>(editor_read, 0))), "request\n");
  EXPECT_TRUE(stray && answer);
  char got[16] = {};
  EXPECT_EQ(std::string(got, std::size_t(std::max<ssize_t>(::read(out[0], got, sizeof got), 0))), "{}\n");
  EXPECT_EQ(std::string(got, std::size_t(std::max<ssize_t>(::read(err[0], got, sizeof got), 0))), "stray\n");
  for (int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
}

}  // namespace
}  // namespace tovrin::app
