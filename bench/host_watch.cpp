// What following the person costs a serving host: `tovrin host` for one private
// group with the engine stand-in, once with the availability watch asking a
// fake gdbus (a desktop where the person is away) four times a second, once
// with --no-governor (no watch at all); the hosting process's own processor
// time over 30 s each (an argument gives another length), and the difference
// per watch pass. Goal: the watch under 2 % of one core. The time its children
// (the fake gdbus) take is shown beside it, not counted.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> watch_env(const fs::path& home, const fs::path& fakes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("TOVRIN_") && !entry.starts_with("PATH=")) env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + fakes.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("TOVRIN_HOME=" + home.string());
  env.push_back("TOVRIN_NO_UPDATE_CHECK=1");
  return env;
}

pid_t watch_spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& out) {
  tovrin::testing::ChildWords argv(std::move(args));
  tovrin::testing::ChildWords envp(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv.get()[0], &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int watch_run(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& out) {
  const pid_t pid = watch_spawn(std::move(args), env, out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The process's own user and system time, and its collected children's, in clock ticks.
std::pair<long long, long long> watch_cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long own = 0, children = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 14 || i == 15) own += std::stoll(field);
    if (i == 16 || i == 17) children += std::stoll(field);
  }
  return {own, children};
}

std::string watch_read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct WatchCost {
  double own_share = 0;       // % of one core
  double children_share = 0;  // % of one core
  bool ok = false;
};

WatchCost watch_measure(const fs::path& dir, const std::vector<std::string>& env, bool governor, int seconds) {
  const fs::path home = dir / "h";
  const std::string testing = TOVRIN_TESTING_DIR;
  std::vector<std::string> words = {TOVRIN_BINARY, "host", "--gguf", (home / "t.gguf").string(), "--no-public",
                                    "--group", "fam", "--relays", "off", "--quellan",
                                    testing + "/engine_stand_in.py", "--plugin", (home / "p.so").string(),
                                    "--no-sandbox", "--engine-port", std::to_string(tovrin::testing::closed_port()),
                                    "--rejoin-after", "1"};
  if (!governor) words.push_back("--no-governor");
  const fs::path out = dir / (governor ? "watched" : "unwatched");
  const pid_t host = watch_spawn(words, env, out);
  bool serving = false;
  for (int i = 0; i < 1200 && !serving; ++i) {
    serving = watch_read(out).find("for private group fam") != std::string::npos;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  WatchCost cost;
  if (serving) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto before = watch_cpu_ticks(host);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = watch_cpu_ticks(host);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double tick = double(::sysconf(_SC_CLK_TCK));
    cost.own_share = double(after.first - before.first) / tick / wall * 100.0;
    cost.children_share = double(after.second - before.second) / tick / wall * 100.0;
    cost.ok = true;
  }
  ::kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  char pattern[] = "/tmp/tovrin-bench-watch-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path home = dir / "h", fakes = dir / "fakes";
  fs::create_directories(home);
  fs::create_directories(fakes);
  // The desktop's idle monitor, away for an hour; no login manager, no GPU tools.
  std::ofstream(fakes / "gdbus") << "#!/bin/sh\necho '(uint64 3600000,)'\n";
  fs::permissions(fakes / "gdbus", fs::perms::owner_all);
  const auto env = watch_env(home, fakes);
  const std::string testing = TOVRIN_TESTING_DIR;
  if (watch_run({TOVRIN_BINARY, "init", "--groups-only"}, env, dir / "init") != 0 ||
      watch_run({"/usr/bin/python3", testing + "/group_writer.py", home.string(), "fam"}, env, dir / "group") != 0 ||
      watch_run({"/usr/bin/python3", testing + "/gguf_writer.py", (home / "t.gguf").string()}, env, dir / "gguf") != 0) {
    std::fprintf(stderr, "host watch: setting up the home failed (%s)\n", dir.c_str());
    return 1;
  }
  std::ofstream(home / "p.so") << "a plugin";
  const WatchCost unwatched = watch_measure(dir, env, false, seconds);
  const WatchCost watched = watch_measure(dir, env, true, seconds);
  if (!unwatched.ok || !watched.ok) {
    std::fprintf(stderr, "host watch: hosting didn't start serving (%s)\n", dir.c_str());
    return 1;
  }
  const double watch = watched.own_share - unwatched.own_share;
  const double per_pass_ms = watch / 100.0 * 1000.0 / 4.0;
  std::printf("host watch: %.2f %% of one core watched, %.2f %% with --no-governor, over %d s each\n",
              watched.own_share, unwatched.own_share, seconds);
  std::printf("host watch: the watch %.2f %% of one core, %.3f ms a pass at four passes a second (goal: under 2 %%): %s\n",
              watch, per_pass_ms, watch < 2.0 ? "met" : "MISSED");
  std::printf("host watch: its children (the fake gdbus) %.2f %% of one core beside it\n", watched.children_share);
  fs::remove_all(dir);
  return 0;
}
