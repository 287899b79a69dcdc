// Running the built program from the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

/// Runs tovrin with `args` in a hermetic environment rooted in `dir`.
inline RunResult tovrin_in(const TempDir& dir, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = hermetic_env(dir.path());
  return run(TOVRIN_BINARY, o);
}

/// Runs tovrin with `args` in a fresh hermetic environment of its own.
inline RunResult tovrin(std::vector<std::string> args) {
  TempDir dir;
  return tovrin_in(dir, std::move(args));
}

/// Runs `program` with standard error (and standard output too, when
/// `stdout_too`; else it goes to /dev/null) on a terminal `columns` wide and
/// gives what the terminal received, its line ends as the terminal writes them.
inline std::string on_terminal(const std::string& program, std::vector<std::string> args,
                               const std::map<std::string, std::string>& env, unsigned short columns,
                               bool stdout_too) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return "openpty failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  if (stdout_too) posix_spawn_file_actions_adddup2(&actions, slave, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, master);
  ChildWords argv = child_argv(program, args);
  ChildWords envp = child_envp(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  if (rc != 0) {
    close(master);
    return "spawn failed";
  }
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    got.append(buf, size_t(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return got;
}

/// The words joined by single spaces, for test messages.
inline std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace tovrin::testing
