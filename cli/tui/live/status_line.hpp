// The person's status line: their shell command, fed a JSON description of the
// session at most once a second when it changed, whose first line of output
// shows under the live view's bottom line. The command runs on a thread of its
// own through `shell_command_run`, in a process group of its own, with a time
// limit; its output is cleaned to one line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cli/tui/live/live_state.hpp"

namespace tovrin::tui {

/// One run's result.
struct RunOutcome {
  std::string stdout_bytes;  // the first 8,192 bytes; empty after a time-out
  std::string error_line;    // standard error's first line, cleaned, at most 120 columns
  bool exited = false;       // ended by exit, so `code` holds its code
  std::uint8_t code = 0;
  bool timed_out = false;
};

/// The running command's process group, shared between its run and the runner
/// that may stop it. The run clears it (under the lock) before reaping the
/// shell, so a kill under the lock never reaches a reused process number.
struct ChildSlot {
  std::mutex lock;
  pid_t pid = 0;
  /// SIGKILL to the group while its shell is not yet reaped.
  void kill_group();
};

/// Runs `command` with /bin/sh in `folder` and its own process group: `input`
/// on its standard input (an unlinked private file, else a pipe), output kept
/// up to 8,192 bytes a stream. Past `limit` the group is killed. When the shell
/// ends, the group is killed too (what it left running ends), then the shell is
/// reaped. Blocks the calling thread; every failure is in the outcome.
RunOutcome shell_command_run(const std::string& command, const std::string& folder, const std::string& input,
                             std::chrono::milliseconds limit, const std::shared_ptr<ChildSlot>& slot);

/// The output's first line for the screen: sequences and hidden characters
/// taken out, tabs as blanks, trimmed, cut to `columns` with "…". Pure.
std::string status_line_text_clean(std::string_view bytes, std::size_t columns);

/// The branch checked out in the folder's repository, or nothing.
std::optional<std::string> git_branch_of_folder(const std::filesystem::path& folder);

/// The JSON object the command reads. Blocking (reads the repository's HEAD).
json::Json status_line_input(const LiveFacts& f, std::string_view launch_text);

/// The outcome of one run as (text, changed, note), shared with the run's thread.
struct StatusLinePending {
  std::mutex lock;
  std::condition_variable ready_cv;
  std::optional<RunOutcome> outcome;
  bool closed = false;
};

struct StatusLineRefresh {
  bool changed = false;
  std::optional<std::string> note;  // shown as the notice line, as trouble
};

class StatusLineRunner;

/// One pass of the screen loop: takes a finished run's outcome without
/// waiting; at most once a second, and only when no run is in flight, builds
/// the input and starts a run when the input changed.
StatusLineRefresh status_line_refresh(StatusLineRunner& runner, const LiveFacts& f, std::string_view launch_text,
                                      std::uint64_t now_ms, std::uint16_t columns);
/// Turns an outcome into the text to show and maybe a note; counts time-outs.
std::pair<std::optional<std::string>, std::optional<std::string>> status_line_outcome(StatusLineRunner& runner,
                                                                                      const RunOutcome& run,
                                                                                      std::uint16_t columns);
/// The body of one run's thread: runs the command and hands its outcome over.
void status_line_thread(std::shared_ptr<StatusLinePending> pending, std::string command, std::string folder,
                        std::string input, std::chrono::milliseconds limit, std::shared_ptr<ChildSlot> slot);

class StatusLineRunner {
 public:
  StatusLineRunner(std::string command, std::string folder);
  /// Kills a command that still runs; its late outcome goes nowhere.
  ~StatusLineRunner();
  StatusLineRunner(StatusLineRunner&&) = default;
  StatusLineRunner(const StatusLineRunner&) = delete;
  StatusLineRunner& operator=(const StatusLineRunner&) = delete;

  /// The text to show under the bottom line, or nothing.
  const std::optional<std::string>& last_text() const { return last_text_; }
  bool disabled() const { return disabled_; }
  bool running() const { return pending_ != nullptr; }
  /// Waits for the run in flight (for tests and benchmarks).
  void wait_for_run(std::chrono::milliseconds limit);

  std::chrono::milliseconds time_limit{2000};

 private:
  friend StatusLineRefresh status_line_refresh(StatusLineRunner&, const LiveFacts&, std::string_view, std::uint64_t,
                                               std::uint16_t);
  friend std::pair<std::optional<std::string>, std::optional<std::string>> status_line_outcome(StatusLineRunner&,
                                                                                               const RunOutcome&,
                                                                                               std::uint16_t);
  std::string command_, folder_;
  std::shared_ptr<ChildSlot> slot_;
  std::optional<std::uint64_t> last_started_ms_;
  std::shared_ptr<StatusLinePending> pending_;
  std::optional<std::string> last_input_;
  std::optional<std::string> last_text_;
  std::uint32_t timeouts_in_a_row_ = 0;
  bool disabled_ = false;
  bool failure_told_ = false;
};

/// A runner for the person's command, run in the project folder; nothing has run yet.
StatusLineRunner status_line_state_new(std::string command, std::string folder);

}  // namespace tovrin::tui
