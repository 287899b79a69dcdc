#include "cli/agent/sandbox/helper_check.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace tovrin::agent {
namespace {

std::atomic<bool> g_program_proper{false};

[[noreturn]] void run_sandbox_helper(const std::vector<std::string>&) {
  // The confining helper comes with the sandbox itself; until then it refuses
  // to run anything rather than run a command unconfined.
  constexpr std::string_view kLine = "(x_x)  the sandbox helper is not in this build yet\n";
  ssize_t ignored = ::write(2, kLine.data(), kLine.size());
  (void)ignored;
  std::_Exit(1);
}

}  // namespace

void sandbox_helper_check(const std::vector<std::string>& args) {
  g_program_proper.store(true, std::memory_order_release);
  if (args.size() > 1 && args[1] == kSandboxHelperWord)
    run_sandbox_helper(std::vector<std::string>(args.begin() + 2, args.end()));
}

bool is_program_proper() { return g_program_proper.load(std::memory_order_acquire); }

}  // namespace tovrin::agent
