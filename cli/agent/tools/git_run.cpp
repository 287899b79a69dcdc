// Running git (and other short programs) as a child process, through the shared
// starter in base/process (posix_spawn, never fork), waited for on the calling thread.
#include "cli/agent/tools/git_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/process.hpp"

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

// The runner's end of a pipe, and the child's end above the standard streams (the
// child gets it by dup2, which must make a fresh copy).
bool output_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  if (ends[1] > 2) return true;
  const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
  ::close(ends[1]);
  if (moved < 0) {
    ::close(ends[0]);
    return false;
  }
  ends[1] = moved;
  return true;
}

// The child starts through the program's own tether (base/process), so it dies with
// this process however that ends: a git that never answers doesn't outlive a stopped
// or killed tovrin.
std::optional<GitRun> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                     const std::optional<std::filesystem::path>& cwd, bool for_git,
                                     const ChildLimits* limits, bool quiet = false, bool english = false) {
  SpawnOptions options{.program = program, .args = args, .cwd = cwd, .die_with_parent = true};
  for (const std::string& entry : child_environment(for_git)) {
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) options.env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Git's own words are translated by the person's locale (LANGUAGE among it);
  // a caller that reads them gets them as written.
  if (english) options.env.insert_or_assign("LC_ALL", "C");
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (quiet) {
    options.stdout_to = OutputTo::Null;
    options.stderr_to = OutputTo::Null;
  } else {
    if (!output_pipe(out)) return std::nullopt;
    if (!output_pipe(err)) {
      const int saved = errno;
      ::close(out[0]);
      ::close(out[1]);
      errno = saved;
      return std::nullopt;
    }
    options.stdout_to = OutputTo::File;
    options.stderr_to = OutputTo::File;
    options.stdout_fd = out[1];
    options.stderr_fd = err[1];
  }
  Result<pid_t> spawned = spawn_unwatched(options);
  if (!quiet) {
    ::close(out[1]);
    ::close(err[1]);
  }
  if (!spawned) {
    if (!quiet) {
      ::close(out[0]);
      ::close(err[0]);
    }
    const int why = spawned.error().os_errno();
    errno = why ? why : EINVAL;  // why it couldn't start, for the caller's words
    return std::nullopt;
  }
  const pid_t pid = *spawned;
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

std::optional<GitRun> run_git_english(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                      const ChildLimits& limits) {
  return spawn_and_wait("git", args, cwd, true, &limits, false, true);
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
