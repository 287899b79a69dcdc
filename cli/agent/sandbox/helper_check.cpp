#include "cli/agent/sandbox/helper_check.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "cli/agent/sandbox/confine.hpp"
#include "cli/agent/sandbox/forwarders.hpp"
#include "cli/agent/sandbox/helper_args.hpp"

namespace tovrin::agent {
namespace {

std::atomic<bool> g_program_proper{false};

[[noreturn]] void sandbox_helper_fail(std::string_view why) {
  std::string line = std::string("tovrin sandbox: ") + std::string(why) + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  std::_Exit(126);
}

void fail_on(const std::optional<std::string>& message) {
  if (message) sandbox_helper_fail(*message);
}

// Confines itself in a fixed order (capabilities, no-new-privileges, Landlock,
// seccomp), starts the forwarders under those limits, then becomes the command.
[[noreturn]] void sandbox_helper_run(const std::vector<std::string>& raw) {
  auto parsed = sandbox_helper_parse(raw);
  if (auto* message = std::get_if<std::string>(&parsed)) sandbox_helper_fail(*message);
  const SandboxArgs& args = std::get<SandboxArgs>(parsed);
  fail_on(confine_check_capabilities());
  fail_on(confine_no_new_privs());
  fail_on(confine_landlock(args.writable));
  fail_on(confine_seccomp());
  if (args.proxy) fail_on(proxy_forwarder_start(args.proxy->port, args.proxy->socket));
  if (args.serve) fail_on(engine_forwarder_start(args.serve->socket, args.serve->port));
  // The program ignores SIGPIPE for itself; the command gets the default back.
  ::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv;
  for (const std::string& a : args.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  sandbox_helper_fail("couldn't start " + to_valid_utf8(args.command[0]) + ": " + os_error_text(errno));
}

}  // namespace

void sandbox_helper_check(const std::vector<std::string>& args) {
  g_program_proper.store(true, std::memory_order_release);
  if (args.size() > 1 && args[1] == kSandboxHelperWord)
    sandbox_helper_run(std::vector<std::string>(args.begin() + 2, args.end()));
}

bool is_program_proper() { return g_program_proper.load(std::memory_order_acquire); }

}  // namespace tovrin::agent
