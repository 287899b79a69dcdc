// Asking the system's own programs a question from a blocking thread (the
// desktop's idle time, the login manager's sessions, the GPU's users): each
// run gets a time limit, and is ended with its whole process group when the
// limit passes or hosting stops.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrin::app::hosting {

/// From now on every question running or asked ends at once (hosting stops).
void outside_commands_stop();

/// How long one question to an outside program may take.
inline constexpr std::chrono::milliseconds kOutsideLimit{2000};

/// Runs `program` (looked up on PATH) with `args`, standard input empty and
/// standard error dropped, in a process group of its own; its standard output
/// (bad UTF-8 replaced) when it ends by itself with status 0 within `limit`.
/// Nothing when it can't start, fails, is killed, writes more than 1 MiB, or runs past `limit`, `stop`
/// or `outside_commands_stop` (then its group gets SIGKILL before it is collected, so no reused
/// process number is ever signalled). Blocking.
std::optional<std::string> command_stdout(std::string_view program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = kOutsideLimit,
                                          const std::atomic<bool>* stop = nullptr);

/// A started child whose standard input and output are pipes (this side's ends
/// here, close-on-exec), in a process group of its own, standard error dropped.
struct PipedChild {
  pid_t pid = -1;
  int to_child = -1;    // its standard input
  int from_child = -1;  // its standard output
};
/// Starts it; the system's error of starting it when it can't be started. Blocking.
std::expected<PipedChild, Error> piped_child_start(std::string_view program, const std::vector<std::string>& args);
/// Closes its input, kills its group and collects it. Failures are ignored.
void piped_child_end(PipedChild& child);
/// Whether it still runs (not collected); false when it ended or that can't be told.
bool piped_child_running(pid_t pid);

}  // namespace tovrin::app::hosting
