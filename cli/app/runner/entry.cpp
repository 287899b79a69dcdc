#include "cli/app/runner/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/helper_check.hpp"
#include "cli/app/terminal/net_words.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/terminal/wrap.hpp"

namespace tovrin::app {
namespace {

[[noreturn]] void write_error_and_exit(const Error& error) {
  // Output the command printed before it failed goes out ahead of the error line.
  std::fflush(stdout);
  // Errors carry words from outside (servers, providers, files): no control
  // character of theirs reaches the terminal.
  std::string line = wrap_for_stderr("(x_x)  " + outside_text(network_error_text(error))) + "\n";
  // One write, so the line is never interleaved with another writer's output.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) break;  // standard error is gone: nothing more can be said
    p += n;
    left -= size_t(n);
  }
  std::_Exit(1);
}

}  // namespace

int program_main() {
  // A write into a closed pipe must fail with an error, not end the process,
  // until the parsed command says otherwise.
  ::signal(SIGPIPE, SIG_IGN);
  agent::sandbox_helper_check(process_args());

  auto runtime = Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().text().c_str());
    std::abort();
  }
  Status result = (*runtime)->block_on(run_command());
  (*runtime)->shutdown();
  if (!result) write_error_and_exit(result.error());
  return 0;
}

}  // namespace tovrin::app
