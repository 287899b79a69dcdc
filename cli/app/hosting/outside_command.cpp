// Outside programs run from a blocking thread, with a time limit.
#include "cli/app/hosting/outside_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/process.hpp"
#include "base/text.hpp"

namespace tovrin::app::hosting {
namespace {

constexpr std::size_t kOutsideOutputCap = 1 << 20;
constexpr auto kOutsideSlice = std::chrono::milliseconds(50);

std::atomic<bool>& outside_stopping() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

// Through the shared starter: a group of its own, every signal at its default action
// and none blocked, descriptors above 2 closed, standard error to the null device, and
// tied to this program's life through the tether, so it never outlives a killed tovrin.
std::expected<pid_t, Error> outside_spawn(std::string_view program, const std::vector<std::string>& args, int stdin_fd,
                                          int stdout_fd) {
  SpawnOptions options{.program = std::string(program), .args = args, .env = current_environment()};
  options.stderr_to = OutputTo::Null;
  options.die_with_parent = true;
  // The starter takes a caller's descriptor above the standard streams: a copy of a
  // lower one is made for the start.
  int copies[2] = {-1, -1};
  const auto above_two = [&copies](int fd, int slot) {
    if (fd > 2) return fd;
    copies[slot] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copies[slot];
  };
  if (stdin_fd >= 0) {
    options.stdin_from = StdinFrom::File;
    options.stdin_fd = above_two(stdin_fd, 0);
  }
  options.stdout_to = OutputTo::File;
  options.stdout_fd = above_two(stdout_fd, 1);
  Result<pid_t> pid = options.stdout_fd < 0 || (stdin_fd >= 0 && options.stdin_fd < 0)
                          ? std::unexpected(Error::from_errno(errno).context("starting " + to_valid_utf8(program)))
                          : spawn_unwatched(options);
  for (int fd : copies)
    if (fd >= 0) ::close(fd);
  if (!pid) return std::unexpected(std::move(pid).error());
  return *pid;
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
