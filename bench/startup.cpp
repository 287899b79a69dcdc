// Start-up cost of `tovrin --version` against a minimal C++ program built with the
// same flags and against `rg --version` (when ripgrep is installed): the ratios of
// median wall times, and the peak resident size of each; `--help` beside `rg --help`.
// Exits 1 when `--version` takes more than 1.2 times `rg --version`.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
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

// Runs the programs in turn, one run of each per round, so that every program meets
// the same load; gives each one's median time and largest resident size.
std::vector<Sample> paired_medians(const std::vector<std::pair<const char*, const char*>>& programs, int rounds) {
  std::vector<std::vector<double>> times(programs.size());
  std::vector<Sample> out(programs.size(), Sample{0, 0});
  for (const auto& [program, arg] : programs) run_once(program, arg);  // warm the page cache
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < programs.size(); ++i) {
      Sample s = run_once(programs[i].first, programs[i].second);
      times[i].push_back(s.ms);
      out[i].max_rss_kb = std::max(out[i].max_rss_kb, s.max_rss_kb);
    }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    std::sort(times[i].begin(), times[i].end());
    out[i].ms = times[i][times[i].size() / 2];
  }
  return out;
}

}  // namespace

int main() {
  constexpr int kRuns = 101;
  const char* rg = "/usr/bin/rg";
  bool have_rg = ::access(rg, X_OK) == 0;
  std::vector<std::pair<const char*, const char*>> programs = {{TOVRIN_BINARY, "--version"}, {HELLO_BINARY, nullptr}};
  if (have_rg) programs.emplace_back(rg, "--version");
  programs.emplace_back(TOVRIN_BINARY, "--help");
  if (have_rg) programs.emplace_back(rg, "--help");
  std::vector<Sample> s = paired_medians(programs, kRuns);
  std::printf("startup: tovrin --version median %.3f ms, peak RSS %ld KiB\n", s[0].ms, s[0].max_rss_kb);
  std::printf("startup: hello-world      median %.3f ms, peak RSS %ld KiB\n", s[1].ms, s[1].max_rss_kb);
  std::printf("startup: time ratio %.2f, RSS ratio %.2f\n", s[0].ms / s[1].ms,
              double(s[0].max_rss_kb) / double(s[1].max_rss_kb));
  const Sample& help = s[have_rg ? 3 : 2];
  std::printf("startup: tovrin --help    median %.3f ms, peak RSS %ld KiB\n", help.ms, help.max_rss_kb);
  if (!have_rg) {
    std::printf("startup: rg is missing: no comparison with rg --version\n");
    return 0;
  }
  // The goal: `--version` within 1.2 times `rg --version`, both whole processes in turns.
  constexpr double kGoal = 1.2;
  const double ratio = s[0].ms / s[2].ms;
  std::printf("startup: rg --version     median %.3f ms, peak RSS %ld KiB\n", s[2].ms, s[2].max_rss_kb);
  std::printf("startup: rg --help        median %.3f ms; tovrin --help over it %.2f\n", s[4].ms, help.ms / s[4].ms);
  std::printf("startup: time ratio to rg --version %.2f (goal <= %.1f: %s)\n", ratio, kGoal,
              ratio <= kGoal ? "met" : "MISSED");
  return ratio <= kGoal ? 0 : 1;
}
