// The screen's outside programs, started through the shared starter (base/process).
#include "cli/tui/outside/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/process.hpp"

namespace tovrin::tui {

namespace {

// A caller's descriptor as the starter takes it: above the standard streams, so a
// copy is made of one that is 0, 1 or 2 (kept open until the start is done).
struct StreamFd {
  int fd = -1;
  int copy = -1;
  ~StreamFd() {
    if (copy >= 0) ::close(copy);
  }
};

bool stream_fd(int given, StreamFd& into) {
  if (given > 2) {
    into.fd = given;
    return true;
  }
  into.copy = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
  into.fd = into.copy;
  return into.copy >= 0;
}

bool route_output(int given, OutputTo& to, int& fd, StreamFd& held) {
  if (given == kChildNull) to = OutputTo::Null;
  else if (given == kChildInherit) to = OutputTo::Inherit;
  else {
    if (!stream_fd(given, held)) return false;
    to = OutputTo::File;
    fd = held.fd;
  }
  return true;
}

}  // namespace

Result<pid_t> child_spawn(const ChildSpec& spec) {
  SpawnOptions options{.program = spec.program, .args = spec.args, .env = current_environment()};
  for (const auto& [name, value] : spec.env_set) options.env.insert_or_assign(name, value);
  if (spec.cwd) options.cwd = std::filesystem::path(*spec.cwd);
  // The child ends with this program, however that ends (the tether).
  options.die_with_parent = true;
  // One left in this group shares the terminal this program holds, as an editor must.
  options.same_group = !spec.new_group;
  StreamFd in, out, err;
  bool ready = true;
  if (spec.stdin_fd == kChildNull) {
    options.stdin_from = StdinFrom::Null;
  } else {
    ready = stream_fd(spec.stdin_fd == kChildInherit ? 0 : spec.stdin_fd, in);
    options.stdin_from = StdinFrom::File;
    options.stdin_fd = in.fd;
  }
  ready = ready && route_output(spec.stdout_fd, options.stdout_to, options.stdout_fd, out) &&
          route_output(spec.stderr_fd, options.stderr_to, options.stderr_fd, err);
  if (!ready) return std::unexpected(Error::from_errno(errno).context(fmt::format("starting {}", spec.program)));
  return spawn_unwatched(options);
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
  // The child's descriptor wakes the wait the moment it ends; where the kernel has
  // none to give, the wait looks again every 10 ms.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (handle >= 0) ::close(handle);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      if (handle >= 0) ::close(handle);
      return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (handle >= 0) {
      pollfd p{handle, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
    }
  }
  if (handle >= 0) ::close(handle);
  // Not yet reaped, so the number is still this child's: a child that leads its own
  // group is ended with everything it started there.
  ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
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
