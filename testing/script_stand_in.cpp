// Starting a Python stand-in, reading its port and stopping it.
#include "testing/script_stand_in.hpp"
#include "testing/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tovrin::testing {
namespace {

constexpr const char* kScriptStandInPython = "/usr/bin/python3";

}  // namespace

ScriptStandIn::ScriptStandIn(const std::string& script, std::vector<std::string> args) {
  std::string program = std::string(TOVRIN_TESTING_DIR) + "/" + script;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string python = kScriptStandInPython;
  std::vector<char*> argv{python.data(), program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_var = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
  char* envp[] = {path_var.data(), lang.data(), nullptr};
  int rc = posix_spawn(&pid_, kScriptStandInPython, &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("could not start " + program);
  }
  try {
    port_ = read_port_line(out[0], script);
  } catch (...) {
    close(out[0]);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw;
  }
  close(out[0]);
}

ScriptStandIn::~ScriptStandIn() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string ScriptStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tovrin::testing
