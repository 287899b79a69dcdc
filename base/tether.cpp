// The tether: the first moments of a child that must not outlive its parent.
#include "base/tether.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The parent's id, the program's path, the child's argv: the kill on the parent's
// death is asked for first, and then whether the parent is still the one that
// started us, since it may have ended just before.
[[noreturn]] void tether_run(const std::vector<std::string>& args) {
  if (args.size() < 3) tether_fails("the tether needs a parent, a program and the program's name");
  int parent = 0;
  const std::string& id = args[0];
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), parent);
  if (ec != std::errc() || end != id.data() + id.size() || parent <= 1) tether_fails("the tether's parent isn't a process id");
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) tether_fails(std::string("can't tie to the parent: ") + std::strerror(errno));
  if (::getppid() != parent) std::_Exit(127);
  // The program ignores SIGPIPE for itself; the child gets the default back.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (std::size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  // The report descriptor must not reach the program; when it is there, the
  // errno of a failed exec goes to the parent on it.
  const bool reports = ::fcntl(kTetherReportFd, F_SETFD, FD_CLOEXEC) == 0;
  ::execv(args[1].c_str(), argv.data());
  const int failed = errno;
  if (reports) {
    ssize_t ignored = ::write(kTetherReportFd, &failed, sizeof failed);
    (void)ignored;
  }
  errno = failed;
  tether_fails("couldn't start " + args[1] + ": " + std::strerror(errno));
}

}  // namespace

void tether_check(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == kTetherWord) tether_run(std::vector<std::string>(args.begin() + 2, args.end()));
  g_tether_ready.store(true, std::memory_order_release);
}

bool tether_ready() { return g_tether_ready.load(std::memory_order_acquire); }

std::vector<std::string> tether_args(int parent, const std::string& path, const std::vector<std::string>& argv) {
  std::vector<std::string> out{kTetherWord, std::to_string(parent), path};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tovrin
