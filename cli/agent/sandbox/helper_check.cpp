#include "cli/agent/sandbox/helper_check.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <cstdlib>
#include <string_view>

namespace tovrin::agent {
namespace {

std::atomic<bool> g_program_proper{false};

[[noreturn]] void helper_fails(std::string_view why) {
  std::string line = std::string("tovrin-rozadu-sandbox: ") + std::string(why) + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  std::_Exit(1);
}

// The helper's arguments: "--write" FOLDER pairs, optionally "--proxy" SOCKET PORT, then
// "--" and the program with its arguments. For now it reads them and starts the
// command; bubblewrap alone confines it (no Landlock, seccomp or forwarder yet).
[[noreturn]] void run_sandbox_helper(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i] != "--") {
    if (args[i] == "--write" && i + 1 < args.size()) {
      i += 2;
    } else if (args[i] == "--proxy" && i + 2 < args.size()) {
      i += 3;
    } else {
      helper_fails("unexpected argument " + args[i]);
    }
  }
  if (i + 1 >= args.size()) helper_fails("no command to run after --");
  std::vector<char*> argv;
  for (std::size_t k = i + 1; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  helper_fails(std::string("couldn't start ") + argv[0] + ": " + std::strerror(errno));
}

}  // namespace

void sandbox_helper_check(const std::vector<std::string>& args) {
  g_program_proper.store(true, std::memory_order_release);
  if (args.size() > 1 && args[1] == kSandboxHelperWord)
    run_sandbox_helper(std::vector<std::string>(args.begin() + 2, args.end()));
}

bool is_program_proper() { return g_program_proper.load(std::memory_order_acquire); }

}  // namespace tovrin::agent
