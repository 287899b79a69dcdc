// Running git (and other short programs) as a child process (posix_spawn, never fork).
#include "cli/agent/tools/git_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace tovrin::tools {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLookEveryMs = 50;

// Reads both pipes to their ends. With limits, gives false (having read what
// came) once the deadline passes or the stop is asked.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, const ChildLimits* limits) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  const Clock::time_point deadline = limits ? Clock::now() + limits->timeout : Clock::time_point::max();
  while (open > 0) {
    if (limits && (Clock::now() >= deadline || (limits->stopped && limits->stopped()))) return false;
    const int ready = ::poll(fds, 2, limits ? kLookEveryMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Waits for the child `pid` to end (it stays unreaped), woken by its process
// descriptor; false once the deadline passes or the stop is asked first.
bool wait_ended(pid_t pid, const ChildLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  while (!ended) {
    if (Clock::now() >= deadline || (limits.stopped && limits.stopped())) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kLookEveryMs);
      ended = ready > 0;
      if (ready >= 0 || errno == EINTR) continue;
    }
    // Without a process descriptor the child is looked at once a pass.
    siginfo_t info{};
    ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    if (!ended) ::poll(nullptr, 0, kLookEveryMs);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) {
    // A child that ended as the time ran out has still ended.
    siginfo_t info{};
    ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  return ended;
}

std::vector<std::string> child_environment(bool for_git) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (for_git && (v.starts_with("GIT_DIR=") || v.starts_with("GIT_WORK_TREE=") ||
                    v.starts_with("GIT_INDEX_FILE=") || v.starts_with("GIT_OPTIONAL_LOCKS=") ||
                    v.starts_with("GIT_TERMINAL_PROMPT=")))
      continue;
    env.emplace_back(v);
  }
  // Never a prompt on the terminal: standard input is the null device, and a
  // full screen may hold the terminal.
  if (for_git) env.insert(env.end(), {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0"});
  return env;
}

std::optional<GitRun> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                     const std::optional<std::filesystem::path>& cwd, bool for_git,
                                     const ChildLimits* limits, bool quiet = false) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(for_git);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (!quiet) {
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return std::nullopt;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (limits) {
    // A group of its own, so a kill reaches whatever the child started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (!quiet) {
    ::close(out[1]);
    ::close(err[1]);
  }
  if (rc != 0) {
    if (!quiet) {
      ::close(out[0]);
      ::close(err[0]);
    }
    errno = rc;  // why it couldn't start, for the caller's words
    return std::nullopt;
  }
  GitRun run;
  const Clock::time_point started = Clock::now();
  bool finished = quiet ? wait_ended(pid, *limits) : drain(out[0], err[0], run.out, run.err, limits);
  if (finished && !quiet && limits) {
    // Both pipes closed isn't the child's end: one that shut its output and
    // goes on is waited for only as long as its limits have left.
    const ChildLimits rest{std::chrono::duration_cast<std::chrono::milliseconds>(limits->timeout - (Clock::now() - started)),
                           limits->stopped};
    finished = wait_ended(pid, rest);
  }
  if (!finished) ::kill(-pid, SIGKILL);  // the child is unreaped, so its group id is still its own
  if (!quiet) {
    ::close(out[0]);
    ::close(err[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    errno = limits && limits->stopped && limits->stopped() ? ECANCELED : ETIMEDOUT;
    return std::nullopt;
  }
  run.by_signal = WIFSIGNALED(status);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A chdir that failed in the child shows as exit status 127 from posix_spawn's helper.
  return run;
}

}  // namespace

std::optional<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  static const ChildLimits kCheckLimits{std::chrono::seconds(60), {}};
  return spawn_and_wait("git", args, cwd, true, &kCheckLimits);
}

std::optional<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              const ChildLimits& limits) {
  return spawn_and_wait("git", args, cwd, true, &limits);
}

std::optional<GitRun> run_program_limited(const std::string& program, const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd,
                                          const ChildLimits& limits) {
  return spawn_and_wait(program, args, cwd, false, &limits);
}

std::optional<GitRun> run_program_quiet(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::filesystem::path>& cwd, const ChildLimits& limits) {
  return spawn_and_wait(program, args, cwd, false, &limits, true);
}

}  // namespace tovrin::tools
