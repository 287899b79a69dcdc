// A foreground command that prints 1 GiB: the run keeps a bounded head and tail, so the
// peak memory of this process stays a small fraction of the output.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/runtime.hpp"
#include "cli/agent/run/command.hpp"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

tovrin::Task<tovrin::Result<tovrin::agent::ToolOutcome>> run(const tovrin::agent::CommandContext& context) {
  co_return co_await tovrin::agent::run_shell_command(std::chrono::seconds(600), context,
                                                      "yes 0123456789abcdef0123456789abcdef | head -c 1073741824",
                                                      tovrin::StopSignal{});
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  auto rt = tovrin::Runtime::create();
  if (!rt) return 1;
  tovrin::agent::CommandContext context;
  context.settings = {.runs_in_sandbox = false, .project = fs::temp_directory_path(), .temporary = fs::temp_directory_path()};
  long before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  auto outcome = (*rt)->block_on(run(context));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!outcome || outcome->exit_code != 0) return 1;
  long after = peak_rss_kib();
  std::printf("run_output: 1 GiB printed in %.1f s; peak RSS %ld MiB before, %ld MiB after (%.3f of the output); "
              "kept %zu bytes\n",
              seconds, before / 1024, after / 1024, static_cast<double>(after) * 1024 / (1u << 30),
              outcome->output.size());
  return after * 1024 < (256l << 20) ? 0 : 2;
}
