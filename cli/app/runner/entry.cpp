#include "cli/app/runner/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/runtime.hpp"
#include "base/tether.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/helper_check.hpp"
#include "cli/app/commands/root.hpp"
#include "cli/app/terminal/net_words.hpp"
#include "cli/app/runner/dispatch.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/home.hpp"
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

// `serve` relays streamed answers piece by piece between its callers and the
// upstream: on one I/O thread each hand-off between the HTTP client, the
// connection and the socket is a queue push on the same thread, where on a pool
// every hand-off wakes another thread (most of the latency it added, and most of
// its CPU). `code --run` is the same: a step passes from the turn to the HTTP
// client, the tool runner and the record keeper and back, and on a pool each
// crossing woke an idle thread (a third of a long task's CPU). Their blocking
// work (file tools, records) still goes to the blocking pool. The full-screen
// session keeps the pool: its worker answers the screen while other work of the
// session runs beside it, and on one thread a loaded machine left typed lines
// waiting.
// A hosting computer's pieces go engine, relay, peer stream: one thread carries them
// end to end, as serve's does. With a thread per core, or four, most of a piece's CPU
// went on waking the other threads and handing it between strands; the host's file,
// record and engine-launch work goes to the blocking pool as before.
constexpr unsigned kHostIoThreads = 1;

RuntimeOptions runtime_options_for(const Cli& cli) {
  RuntimeOptions options;
  if (!cli.command) return options;
  const Code* code = std::get_if<Code>(&cli.command->record);
  if (cli.command->word == Word::Serve) options.io_threads = 1;
  if (cli.command->word == Word::Host) options.io_threads = kHostIoThreads;
  if (cli.command->word == Word::Code && code && code->run) {
    options.io_threads = 1;
    // The blocking pool stays as large as beside a full I/O pool: a task's
    // commands, hooks and background runs each hold one of its threads.
    options.blocking_threads = std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()));
  }
  return options;
}

}  // namespace

int program_main() {
  // A write into a closed pipe must fail with an error, not end the process,
  // until the parsed command says otherwise.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string>& args = process_args();
  agent::sandbox_helper_check(args);
  // The engine is started through this program, to end with it (base/tether.hpp).
  tether_check(args);

  // Parsing, help, the version and parse errors need no thread: the runtime's
  // threads start only for a command that runs on them.
  auto prepared = prepare_command();
  if (!prepared) write_error_and_exit(prepared.error());
  if (!*prepared) return 0;
  if (auto done = run_without_runtime(**prepared)) {
    if (!*done) write_error_and_exit(done->error());
    return 0;
  }
  auto runtime = Runtime::create(runtime_options_for((*prepared)->cli));
  if (!runtime) runtime_build_failed(runtime.error());
  keep_prepared_run(std::move(**prepared));
  Status result = (*runtime)->block_on(run_command());
  (*runtime)->shutdown();
  if (!result) write_error_and_exit(result.error());
  return 0;
}

}  // namespace tovrin::app
