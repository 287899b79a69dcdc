// The one-time check that bubblewrap (with the helper inside it) can make a sandbox here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A private folder for the check: made by mkdtemp, so 0700 and never a name known
// in advance that someone else could have made first.
Result<fs::path> make_check_folder() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  // The temporary folder is made with its parents when it isn't there yet (0777 before the umask).
  std::error_code made;
  fs::create_directories(base, made);
  if (made) return fail(made.message());
  std::string name = (base / fmt::format("tovrin-sandbox-check-{}-XXXXXX", ::getpid())).string();
  if (::mkdtemp(name.data()) == nullptr) return fail(errno_text(errno));
  std::error_code ec;
  fs::path r = fs::canonical(name, ec);
  if (ec) return fail(ec.message());
  return r;
}

struct Spawned {
  pid_t pid = -1;
  int err_fd = -1;
};

// Through the shared starter: its own group, descriptors above 2 closed, and under
// the guard, so neither a bubblewrap that hangs nor its sandbox's first process
// outlives a killed tovrin.
Result<Spawned> spawn_probe(const fs::path& bwrap, const std::vector<std::string>& args, const fs::path& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  if (fds[1] <= 2) {
    // The starter takes the child's end above the standard streams.
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    const int why = errno;
    ::close(fds[1]);
    if (moved < 0) {
      ::close(fds[0]);
      return fail(errno_text(why));
    }
    fds[1] = moved;
  }
  SpawnOptions options{.program = bwrap.string(), .args = args, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = cwd};
  options.stdout_to = OutputTo::Null;
  options.stderr_to = OutputTo::File;
  options.stderr_fd = fds[1];
  options.guard_group = true;
  Result<pid_t> pid = spawn_unwatched(options);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    const int why = pid.error().os_errno();
    return fail(why ? errno_text(why) : pid.error().text());
  }
  return Spawned{*pid, fds[0]};
}

// What the probe keeps of bubblewrap's standard error: its first line is the
// reason; the rest is read and dropped, so a child that writes more than a pipe
// holds never waits on it.
constexpr std::size_t kProbeErrorKept = 64 * 1024;

// Reads what the pipe holds now (its read end is non-blocking), keeping up to
// kProbeErrorKept bytes. False once the pipe is at its end or fails.
bool read_waiting(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    const std::size_t room = kProbeErrorKept - std::min(kProbeErrorKept, out.size());
    out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

SandboxKind run_probe(const fs::path& bwrap, const fs::path& helper, const fs::path& check) {
  auto layout = sandbox_layout_new(check, check, std::nullopt, std::nullopt, helper);
  if (!layout) return SandboxMissing{layout.error().text()};
  auto spawned = spawn_probe(bwrap, bubblewrap_args(*layout, "exit 0"), check);
  if (!spawned) return SandboxMissing{"bubblewrap didn't start: " + spawned.error().text()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string err;
  // Its standard error is read while it runs, within the same 10 s as the wait.
  bool reading = ::fcntl(spawned->err_fd, F_SETFL, ::fcntl(spawned->err_fd, F_GETFL) | O_NONBLOCK) == 0;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(spawned->pid, &status, WNOHANG);
    if (r == spawned->pid) {
      // What is left in the pipe; a descendant that holds it open isn't waited for.
      if (reading) (void)read_waiting(spawned->err_fd, err);
      ::close(spawned->err_fd);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return SandboxBubblewrap{bwrap, helper};
      return SandboxMissing{probe_failure_text(err)};
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      // Its group, while the child is unreaped and the number still its own (a wait
      // that failed leaves nothing of ours to signal).
      if (r == 0) {
        ::kill(-spawned->pid, SIGKILL);
        ::waitpid(spawned->pid, &status, 0);
      }
      ::close(spawned->err_fd);
      return SandboxMissing{"bubblewrap didn't make a sandbox within 10 s"};
    }
    // Wakes for its output, or after 10 ms to look at whether it ended.
    pollfd wanted{spawned->err_fd, POLLIN, 0};
    const int ready = ::poll(&wanted, reading ? 1 : 0, 10);
    if (ready > 0 && !read_waiting(spawned->err_fd, err)) reading = false;
  }
}

}  // namespace

std::string probe_failure_text(std::string_view err) {
  std::string reason = "it stopped without saying why";
  std::size_t start = 0;
  while (start <= err.size()) {
    std::size_t nl = err.find('\n', start);
    std::string_view line = err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // bubblewrap's words name paths of this computer, which may hold any byte:
    // the reason reaches the person's terminal, so it goes without controls.
    const std::string cleaned = outside_line(line);
    std::string_view words = trim_white_space(cleaned);
    if (!words.empty()) {
      if (words.starts_with("bwrap: ")) words.remove_prefix(7);
      reason = std::string(words);
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::string_view mark : {"namespace", "uid map", "RTM_NEWADDR", "Operation not permitted"})
    if (reason.find(mark) != std::string::npos)
      return fmt::format(
          "bubblewrap can't make a sandbox here ({}): this system blocks unprivileged user namespaces, as Ubuntu "
          "24.04 does by default through AppArmor",
          reason);
  return fmt::format("bubblewrap can't make a sandbox here ({})", reason);
}

SandboxKind sandbox_probe(const std::optional<fs::path>& bwrap, const std::optional<fs::path>& helper) {
  if (!bwrap) return SandboxMissing{std::string(kBubblewrapMissing)};
  if (!helper) return SandboxMissing{"the sandbox's helper, tovrin-rozadu-sandbox, isn't beside this program"};
  auto check = make_check_folder();
  if (!check) return SandboxMissing{"there's no folder to check it in: " + check.error().text()};
  SandboxKind kind = run_probe(*bwrap, *helper, *check);
  std::error_code ec;
  fs::remove_all(*check, ec);
  return kind;
}

const SandboxKind& sandbox_kind() {
  static const SandboxKind kind = sandbox_probe(find_bubblewrap(), find_sandbox_helper());
  return kind;
}

}  // namespace tovrin::agent
