// posix_spawn for the screen's outside programs.
#include "cli/tui/outside/child_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/process.hpp"

extern char** environ;

namespace tovrin::tui {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void child_stream(SpawnActions& s, int fd, int target) {
  if (fd == kChildInherit) return;
  if (fd == kChildNull) posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_RDWR, 0);
  else posix_spawn_file_actions_adddup2(&s.actions, fd, target);
}

}  // namespace

Result<pid_t> child_spawn(const ChildSpec& spec) {
  SpawnActions s;
  child_stream(s, spec.stdin_fd, 0);
  child_stream(s, spec.stdout_fd, 1);
  child_stream(s, spec.stderr_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str());
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGTSTP, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : spec.env_set)
      if (entry.starts_with(name + "=")) replaced = true;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env_set) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int err = posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (err != 0) return std::unexpected(Error::from_errno(err).context(fmt::format("starting {}", spec.program)));
  return pid;
}

Result<int> child_wait(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return fail_errno("waiting for a program");
  }
}

std::optional<int> child_wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);  // not yet reaped, so the number is still this child's
  (void)child_wait(pid);
  return std::nullopt;
}

std::string child_status_words(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s.describe();
}

bool child_status_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace tovrin::tui
