// Start-up cost of `tovrin --version` against a minimal C++ program built with the
// same flags: the ratio of median wall times, and the peak resident size of each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Sample {
  double ms;
  long max_rss_kb;
};

Sample run_once(const char* program, const char* arg) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};  // arg may be null: ends argv
  char* envp[] = {const_cast<char*>("TOVRIN_HOME=/nonexistent"), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, program, &fa, nullptr, argv, envp) != 0) {
    std::perror(program);
    std::exit(1);
  }
  int status;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), ru.ru_maxrss};
}

Sample median(const char* program, const char* arg, int runs) {
  std::vector<double> times;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    Sample s = run_once(program, arg);
    times.push_back(s.ms);
    rss = std::max(rss, s.max_rss_kb);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], rss};
}

}  // namespace

int main() {
  constexpr int kRuns = 101;
  run_once(TOVRIN_BINARY, "--version");  // warm the page cache
  run_once(HELLO_BINARY, nullptr);
  Sample tovrin = median(TOVRIN_BINARY, "--version", kRuns);
  Sample hello = median(HELLO_BINARY, nullptr, kRuns);
  std::printf("startup: tovrin --version median %.3f ms, peak RSS %ld KiB\n", tovrin.ms, tovrin.max_rss_kb);
  std::printf("startup: hello-world      median %.3f ms, peak RSS %ld KiB\n", hello.ms, hello.max_rss_kb);
  std::printf("startup: time ratio %.2f, RSS ratio %.2f\n", tovrin.ms / hello.ms,
              double(tovrin.max_rss_kb) / double(hello.max_rss_kb));
  return 0;
}
