// Start-up cost of `tovrin --version` against a minimal C++ program built with the
// same flags and against `rg --version` (when ripgrep is installed): the ratios of
// median wall times, and the peak resident size of each; `--help` beside `rg --help`;
// `tovrin config` (the settings listed, a command that reads its home) beside
// `git config --list`. Exits 1 when `--version` takes more than 1.2 times
// `rg --version` or `config` more than 1.2 times `git config --list`.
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

// A program and up to two arguments (a null one ends the list).
struct Program {
  const char* program;
  const char* arg = nullptr;
  const char* second = nullptr;
};

Sample run_once(const Program& p) {
  const char* program = p.program;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(p.arg), const_cast<char*>(p.second), nullptr};
  char* envp[] = {const_cast<char*>("TOVRIN_HOME=/nonexistent"), const_cast<char*>("HOME=/nonexistent"),
                  const_cast<char*>("GIT_CONFIG_NOSYSTEM=1"), nullptr};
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
std::vector<Sample> paired_medians(const std::vector<Program>& programs, int rounds) {
  std::vector<std::vector<double>> times(programs.size());
  std::vector<Sample> out(programs.size(), Sample{0, 0});
  for (const Program& p : programs) run_once(p);  // warm the page cache
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < programs.size(); ++i) {
      Sample s = run_once(programs[i]);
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
  std::vector<Program> programs = {{TOVRIN_BINARY, "--version"}, {HELLO_BINARY}};
  if (have_rg) programs.push_back({rg, "--version"});
  programs.push_back({TOVRIN_BINARY, "--help"});
  if (have_rg) programs.push_back({rg, "--help"});
  const std::size_t config_at = programs.size();
  programs.push_back({TOVRIN_BINARY, "config"});
  programs.push_back({"/usr/bin/git", "config", "--list"});
  std::vector<Sample> s = paired_medians(programs, kRuns);
  // `config` reads the (missing) home and lists the settings; git reads its (missing) files and lists its own.
  constexpr double kConfigGoal = 1.2;
  const double config_ratio = s[config_at].ms / s[config_at + 1].ms;
  const bool config_met = config_ratio <= kConfigGoal;
  std::printf("startup: tovrin config    median %.3f ms, git config --list %.3f ms: %.2f (goal <= %.1f: %s)\n",
              s[config_at].ms, s[config_at + 1].ms, config_ratio, kConfigGoal, config_met ? "met" : "MISSED");
  std::printf("startup: tovrin --version median %.3f ms, peak RSS %ld KiB\n", s[0].ms, s[0].max_rss_kb);
  std::printf("startup: hello-world      median %.3f ms, peak RSS %ld KiB\n", s[1].ms, s[1].max_rss_kb);
  std::printf("startup: time ratio %.2f, RSS ratio %.2f\n", s[0].ms / s[1].ms,
              double(s[0].max_rss_kb) / double(s[1].max_rss_kb));
  const Sample& help = s[have_rg ? 3 : 2];
  std::printf("startup: tovrin --help    median %.3f ms, peak RSS %ld KiB\n", help.ms, help.max_rss_kb);
  if (!have_rg) {
    std::printf("startup: rg is missing: no comparison with rg --version\n");
    return config_met ? 0 : 1;
  }
  // The goal: `--version` within 1.2 times `rg --version`, both whole processes in turns.
  constexpr double kGoal = 1.2;
  const double ratio = s[0].ms / s[2].ms;
  std::printf("startup: rg --version     median %.3f ms, peak RSS %ld KiB\n", s[2].ms, s[2].max_rss_kb);
  std::printf("startup: rg --help        median %.3f ms; tovrin --help over it %.2f\n", s[4].ms, help.ms / s[4].ms);
  std::printf("startup: time ratio to rg --version %.2f (goal <= %.1f: %s)\n", ratio, kGoal,
              ratio <= kGoal ? "met" : "MISSED");
  return ratio <= kGoal && config_met ? 0 : 1;
}
