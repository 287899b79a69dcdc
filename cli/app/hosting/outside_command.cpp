// Outside programs run from a blocking thread, with a time limit.
#include "cli/app/hosting/outside_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

extern char** environ;

namespace tovrin::app::hosting {
namespace {

constexpr std::size_t kOutsideOutputCap = 1 << 20;
constexpr auto kOutsideSlice = std::chrono::milliseconds(50);

std::atomic<bool>& outside_stopping() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

// posix_spawn's attribute and file-action objects, freed on every path.
struct OutsideSpawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  OutsideSpawn() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~OutsideSpawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  OutsideSpawn(const OutsideSpawn&) = delete;
  OutsideSpawn& operator=(const OutsideSpawn&) = delete;
};

// A group of its own, every signal at its default action and none blocked (the
// calling thread's mask is not the program's business), descriptors above 2 closed.
bool outside_spawn_prepare(OutsideSpawn& s, int stdin_fd, int stdout_fd) {
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&none);
  if (posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ||
      posix_spawnattr_setpgroup(&s.attr, 0) || posix_spawnattr_setsigdefault(&s.attr, &defaults) ||
      posix_spawnattr_setsigmask(&s.attr, &none))
    return false;
  auto& fa = s.actions;
  const bool in = stdin_fd >= 0 ? posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0) == 0
                                : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0;
  return in && posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1) == 0 &&
         posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0;
}

std::expected<pid_t, Error> outside_spawn(std::string_view program, const std::vector<std::string>& args, int stdin_fd,
                                          int stdout_fd) {
  OutsideSpawn s;
  if (!outside_spawn_prepare(s, stdin_fd, stdout_fd))
    return std::unexpected(Error("couldn't prepare the start of " + to_valid_utf8(program)));
  std::string name(program);
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int err = posix_spawnp(&pid, name.c_str(), &s.actions, &s.attr, argv.data(), environ); err != 0)
    return std::unexpected(Error::from_errno(err).context("starting " + to_valid_utf8(program)));
  return pid;
}

// Whether the child has ended, without collecting it.
bool outside_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// A descriptor that becomes readable when the child ends (-1 when the kernel has none).
int outside_end_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The group killed while its leader is still uncollected (its number can't have
// been reused), then the leader collected.
void outside_kill_and_collect(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void outside_commands_stop() { outside_stopping().store(true); }

std::optional<std::string> command_stdout(std::string_view program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  if (outside_stopping().load()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = outside_spawn(program, args, -1, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto out_of_time = [&] {
    return std::chrono::steady_clock::now() >= deadline || (stop && stop->load(std::memory_order_relaxed)) ||
           outside_stopping().load(std::memory_order_relaxed);
  };
  std::string out;
  bool open = true;
  char buffer[8192];
  while (open) {
    if (out_of_time()) {
      ::close(fds[0]);
      outside_kill_and_collect(*pid);
      return std::nullopt;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(kOutsideSlice.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
    } else if (out.size() + std::size_t(n) > kOutsideOutputCap) {
      // More than the cap can't be given whole: a cut output would read as all it said.
      ::close(fds[0]);
      outside_kill_and_collect(*pid);
      return std::nullopt;
    } else {
      out.append(buffer, std::size_t(n));
    }
  }
  ::close(fds[0]);
  // Its output ended; now its end, within what is left of the limit, woken as
  // soon as it ends (the child is uncollected, so its number is still its own).
  const int ended = outside_end_watch(*pid);
  while (!outside_ended(*pid)) {
    if (out_of_time()) {
      if (ended >= 0) ::close(ended);
      outside_kill_and_collect(*pid);
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait_ms = int(std::clamp<std::int64_t>(std::min(left, kOutsideSlice).count(), 1, kOutsideSlice.count()));
    if (ended >= 0) {
      pollfd p{ended, POLLIN, 0};
      (void)::poll(&p, 1, wait_ms);
    } else {
      ::usleep(2000);  // no pidfd on this kernel
    }
  }
  if (ended >= 0) ::close(ended);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return to_valid_utf8(out);
}

std::expected<PipedChild, Error> piped_child_start(std::string_view program, const std::vector<std::string>& args) {
  const auto pipe_failed = [&] {
    return std::unexpected(Error::from_errno(errno).context("starting " + to_valid_utf8(program)));
  };
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return pipe_failed();
  if (::pipe2(out, O_CLOEXEC) != 0) {
    auto failed = pipe_failed();
    ::close(in[0]);
    ::close(in[1]);
    return failed;
  }
  auto pid = outside_spawn(program, args, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(std::move(pid).error());
  }
  return PipedChild{*pid, in[1], out[0]};
}

void piped_child_end(PipedChild& child) {
  if (child.to_child >= 0) ::close(child.to_child);
  child.to_child = -1;
  if (child.pid > 0) outside_kill_and_collect(child.pid);
  child.pid = -1;
}

bool piped_child_running(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  int asked;
  while ((asked = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  // A question that failed tells nothing: the child counts as not running.
  return asked == 0 && info.si_pid == 0;
}

}  // namespace tovrin::app::hosting
