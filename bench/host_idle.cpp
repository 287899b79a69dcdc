// A serving host's own cost while nobody asks anything: `tovrin host` for one
// private group, the engine stand-in behind it, and the processor time the
// hosting process takes over 60 s (an argument gives another length) once it
// serves. Goal: under 1 % of one core. The engine's own time is not counted.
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

std::vector<std::string> idle_env(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string(*e).starts_with("TOVRIN_")) env.emplace_back(*e);
  env.push_back("TOVRIN_HOME=" + home.string());
  env.push_back("TOVRIN_NO_UPDATE_CHECK=1");
  return env;
}

pid_t idle_spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& out) {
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

int idle_run(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& out) {
  const pid_t pid = idle_spawn(std::move(args), env, out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The process's user and system time, in clock ticks.
long long idle_cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

std::string idle_read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char pattern[] = "/tmp/tovrin-bench-idle-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path home = dir / "h";
  fs::create_directories(home);
  const auto env = idle_env(home);
  const std::string testing = TOVRIN_TESTING_DIR;
  if (idle_run({TOVRIN_BINARY, "init", "--groups-only"}, env, dir / "init") != 0 ||
      idle_run({"/usr/bin/python3", testing + "/group_writer.py", home.string(), "fam"}, env, dir / "group") != 0 ||
      idle_run({"/usr/bin/python3", testing + "/gguf_writer.py", (home / "t.gguf").string()}, env, dir / "gguf") != 0) {
    std::fprintf(stderr, "host idle: setting up the home failed (%s)\n", dir.c_str());
    return 1;
  }
  std::ofstream(home / "p.so") << "a plugin";
  const pid_t host = idle_spawn({TOVRIN_BINARY, "host", "--gguf", (home / "t.gguf").string(), "--no-public", "--group",
                                 "fam", "--relays", "off", "--quellan", testing + "/engine_stand_in.py", "--plugin",
                                 (home / "p.so").string(), "--no-sandbox", "--engine-port",
                                 std::to_string(tovrin::testing::closed_port())},
                                env, dir / "host");
  bool serving = false;
  for (int i = 0; i < 1200 && !serving; ++i) {
    serving = idle_read(dir / "host").find("for private group fam") != std::string::npos;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!serving) {
    std::fprintf(stderr, "host idle: hosting didn't start serving (%s)\n", dir.c_str());
    ::kill(host, SIGKILL);
    return 1;
  }
  // Settled first: the engine's first answers and the offload report are start-up work.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long long before = idle_cpu_ticks(host);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = idle_cpu_ticks(host);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double share = double(after - before) / double(::sysconf(_SC_CLK_TCK)) / wall * 100.0;
  std::printf("host idle: %.2f %% of one core over %.0f s while serving (goal: under 1 %%): %s\n", share, wall,
              share < 1.0 ? "met" : "MISSED");
  ::kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  fs::remove_all(dir);
  return 0;
}
