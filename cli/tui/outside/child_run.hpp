// Starting and waiting for the person's programs from the screen's threads
// (the editor, the clipboard, the browser opener, the status-line command):
// the shared starter (posix_spawn, never fork), each child tied to this
// program's life through the tether.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovrin::tui {

/// Where a child's standard stream comes from or goes.
inline constexpr int kChildNull = -1;     // /dev/null
inline constexpr int kChildInherit = -2;  // this process's own

struct ChildSpec {
  std::string program;             // a path, or a name looked up in PATH
  std::vector<std::string> args;   // after the program's name
  std::optional<std::string> cwd;
  int stdin_fd = kChildNull, stdout_fd = kChildNull, stderr_fd = kChildNull;
  bool new_group = false;          // a process group of its own
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) this environment
};

/// Starts the child, which ends with this program (SIGKILL) however that ends;
/// the thread that starts it waits for it. Errors read "starting {program}: …".
Result<pid_t> child_spawn(const ChildSpec& spec);
/// Waits for the child and reaps it; gives its raw wait status.
Result<int> child_wait(pid_t pid);
/// Waits at most `limit`; past it the child (with its group, when it leads one)
/// gets SIGKILL and is reaped, and nothing is given.
std::optional<int> child_wait_for(pid_t pid, std::chrono::milliseconds limit);
/// "exit code 3" or "killed by signal 9 (SIGKILL)".
std::string child_status_words(int status);
/// Whether the status is an exit with code 0.
bool child_status_success(int status);

}  // namespace tovrin::tui
