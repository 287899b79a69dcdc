// The tests' stand-ins end with the process that started them, so a test program
// killed outright (no destructor runs) leaves none of them running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One line from `fd`, waiting at most 30 s for it.
std::string line_from(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Gone: no such process, or a zombie left to whoever adopted it.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(StandIns, AStandInEndsWhenTheProcessThatStartedItEnds) {
  const std::string testing = TOVRIN_TESTING_DIR;
  struct Case {
    const char* name;
    std::vector<std::string> command;  // prints one line once it is up, then runs on
  } cases[] = {
      {"a Python stand-in", {"/usr/bin/python3", testing + "/lookup_stand_in.py"}},
      {"a node script",
       {"/usr/bin/node", "-e",
        "require(process.argv[1] + '/stand_in_life.cjs'); console.log('up'); setInterval(() => {}, 1000);", testing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::access(c.command[0].c_str(), X_OK) != 0) continue;
    // The parent: a shell that starts the stand-in, says its number and waits for it.
    std::vector<std::string> args = {"/bin/sh", "-c", "\"$0\" \"$@\" & echo $! >&2; wait"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_var = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
    char* envp[] = {path_var.data(), lang.data(), nullptr};
    pid_t shell = -1;
    const int rc = ::posix_spawn(&shell, "/bin/sh", &fa, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_EQ(rc, 0);
    const std::string number = line_from(err[0]);
    const std::string said = line_from(out[0]);
    ::close(out[0]);
    ::close(err[0]);
    const pid_t stand_in = static_cast<pid_t>(std::atoi(number.c_str()));
    EXPECT_GT(stand_in, 0) << number;
    EXPECT_FALSE(said.empty()) << "it never said it was up";
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stand_in > 0 && !(ended = gone(stand_in)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended) << "the stand-in outlived the process that started it";
    ::kill(-shell, SIGKILL);  // whatever is left of the group, whatever happened above
  }
}

}  // namespace
