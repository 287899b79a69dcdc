// The tether: the first moments of a child that must not outlive its parent.
#include "base/tether.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace tovrin {
namespace {

std::atomic<bool> g_tether_ready{false};

[[noreturn]] void tether_fails(const std::string& why) {
  const std::string line = "tovrin: " + to_valid_utf8(why) + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  std::_Exit(127);
}

int tether_parent(const std::vector<std::string>& args) {
  if (args.size() < 3) tether_fails("the tether needs a parent, a program and the program's name");
  int parent = 0;
  const std::string& id = args[0];
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), parent);
  if (ec != std::errc() || end != id.data() + id.size() || parent <= 1) tether_fails("the tether's parent isn't a process id");
  return parent;
}

// Becomes the program: SIGPIPE at its default again (this program ignores it), nothing
// blocked, and the report descriptor closed by the exec; a failed exec's errno goes
// to the parent on it when it is there.
[[noreturn]] void tether_exec(const std::vector<std::string>& args, bool reports) {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (std::size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(args[1].c_str(), argv.data());
  const int failed = errno;
  if (reports) {
    ssize_t ignored = ::write(kTetherReportFd, &failed, sizeof failed);
    (void)ignored;
  }
  errno = failed;
  tether_fails("couldn't start " + args[1] + ": " + std::strerror(errno));
}

// The parent's id, the program's path, the child's argv: the kill on the parent's
// death is asked for first, and then whether the parent is still the one that
// started us, since it may have ended just before.
[[noreturn]] void tether_run(const std::vector<std::string>& args) {
  const int parent = tether_parent(args);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) tether_fails(std::string("can't tie to the parent: ") + std::strerror(errno));
  if (::getppid() != parent) std::_Exit(127);
  tether_exec(args, ::fcntl(kTetherReportFd, F_SETFD, FD_CLOEXEC) == 0);
}

// The guard's word of its parent's end: a signal it waits for, never one that kills it.
constexpr int kParentGoneSignal = SIGUSR2;

// Every process of the guard's group but the guard, and every child it adopted, is
// killed and the dead are reaped, until none is left running. A process killed a
// moment ago may still show as running: the next round kills it again.
void guard_kill_the_rest() {
  const pid_t me = ::getpid();
  const pid_t group = ::getpgrp();
  for (int round = 0; round < 200; ++round) {
    bool found = false;
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        const char* name = e->d_name;
        auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
        if (ec != std::errc() || *end != '\0' || pid == me) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // After the name in parentheses: the state, the parent, the group.
        const char* close = std::strrchr(stat, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (state == 'Z' || state == 'X' || (pgrp != group && ppid != me)) continue;
        ::kill(pid, SIGKILL);
        found = true;
      }
      ::closedir(proc);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!found) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Ends as the child ended: with its exit code, or by its signal (no core of the
// guard's own: the child wrote its own if it was to).
[[noreturn]] void guard_end_as(int status) {
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::_Exit(128 + sig);
}

// The guard: the program runs as its child, and the guard stays, the leader of the
// child's group, until the child ends. A program that starts processes of its own in
// its group (bubblewrap's first process in a new pid namespace waits for its parent
// to write its user mapping before anything else, and waits for ever when that
// parent was killed in the moment before) can't leave one behind: when the child
// ends the guard kills the rest of the group, and when the guard's own parent ends,
// the whole group. Signals sent to the guard alone go on to the child.
[[noreturn]] void guard_run(const std::vector<std::string>& args) {
  const int parent = tether_parent(args);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, kParentGoneSignal, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM})
    sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, kParentGoneSignal) != 0)
    tether_fails(std::string("can't tie to the parent: ") + std::strerror(errno));
  if (::getppid() != parent) std::_Exit(127);
  // Whatever the child leaves without a parent comes to the guard, to be ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const bool reports = ::fcntl(kTetherReportFd, F_SETFD, FD_CLOEXEC) == 0;
  const pid_t guard = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int failed = errno;
    if (reports) {
      ssize_t ignored = ::write(kTetherReportFd, &failed, sizeof failed);
      (void)ignored;
    }
    tether_fails("couldn't start " + args[1] + ": " + std::strerror(failed));
  }
  if (child == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != guard) std::_Exit(127);
    tether_exec(args, reports);
  }
  // The guard holds none of the child's streams, nor the report's descriptor.
  if (reports) ::close(kTetherReportFd);
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  int status = 0;
  for (bool ended = false; !ended;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&watched, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int st = 0;
      for (pid_t reaped; (reaped = ::waitpid(-1, &st, WNOHANG)) > 0;)
        if (reaped == child) {
          status = st;
          ended = true;
        }
      continue;
    }
    if (sig == kParentGoneSignal && ::getppid() != parent) {
      guard_kill_the_rest();
      std::_Exit(128 + SIGKILL);
    }
    ::kill(child, sig);
  }
  guard_kill_the_rest();
  guard_end_as(status);
}

}  // namespace

void tether_check(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == kTetherWord) tether_run(std::vector<std::string>(args.begin() + 2, args.end()));
  if (args.size() > 1 && args[1] == kTetherGuardWord) guard_run(std::vector<std::string>(args.begin() + 2, args.end()));
  g_tether_ready.store(true, std::memory_order_release);
}

bool tether_ready() { return g_tether_ready.load(std::memory_order_acquire); }

std::vector<std::string> tether_args(int parent, const std::string& path, const std::vector<std::string>& argv,
                                     bool guard) {
  std::vector<std::string> out{guard ? kTetherGuardWord : kTetherWord, std::to_string(parent), path};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tovrin
