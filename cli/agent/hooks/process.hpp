// Running one hook command: /bin/bash -c in the project folder, its input from
// an unnamed temporary file, its output read with a cap, its time limit and the
// task's stop; and the small text helpers that go with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace tovrin::agent::hooks {

/// Bytes kept of each of a hook's output streams.
inline constexpr std::size_t kHookOutputCap = 1'048'576;
/// How long the output streams may stay open after the shell has exited.
inline constexpr std::chrono::milliseconds kHookStreamGrace{500};

/// How one hook command ended. Owned by the caller.
struct HookRun {
  std::optional<int> exit_code;  // only when the shell exited normally
  std::string stdout_text;       // at most kHookOutputCap bytes, invalid UTF-8 replaced
  std::string stderr_text;       // the same, then trim_and_cut_4000; "it couldn't start: …"
  bool stdout_cut = false;       // standard output passed its cap
  bool timed_out = false;        // the time limit ended it (no output then)
  bool stopped = false;          // the task's stop ended it (no output then)
  std::chrono::nanoseconds elapsed{};
};

/// An open file descriptor, closed when it goes. Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

/// A file holding exactly `content`, open for reading and writing at its start,
/// with no name left in any folder: made 0600 as "tovrin-hook-{pid}-{n}" in
/// TMPDIR (else /tmp), never over an existing name, and unlinked at once. `n`
/// is one process-wide counter from 0. Blocking.
Result<OwnedFd> make_hook_temp_file(std::string_view content);

/// What one stream's reading has seen: something dropped past the cap, the
/// stream's end. Kept by the caller when a race may cancel a read and a later
/// one goes on.
struct CappedReadState {
  bool cut = false;
  bool ended = false;
};

/// Reads `pipe` to its end, appending to `buffer` while it holds less than `cap`
/// bytes and dropping the rest; true when something was dropped. A read error (or
/// cancellation) ends it with what it has. `state`, when given, is updated as the
/// reading goes (a cancelled read leaves `ended` false) and starts from what it holds.
Task<bool> read_capped_output(Pipe& pipe, std::string& buffer, std::size_t cap = kHookOutputCap,
                              CappedReadState* state = nullptr);

/// The text without white space at both ends; past 4,000 bytes, cut at a
/// character boundary and followed by " …".
std::string trim_and_cut_4000(std::string_view text);

/// A time limit in words: "60 s", or with one decimal when it has a fraction
/// of more than a millisecond's worth ("1.5 s").
std::string time_limit_text(std::chrono::nanoseconds limit);

/// The environment of a hook: this process's variables without the program's
/// own TOVRIN* ones (its passphrase and keys among them), with TOVRIN_PROJECT_DIR
/// and CLAUDE_PROJECT_DIR set to the project folder.
Environment hook_environment(const Environment& from, const std::filesystem::path& project_folder);

/// One run of a line of shell with its output kept up to a cap: what the
/// hooks, plugins' commands and plugins' views share.
struct CappedRunSpec {
  std::string command;
  std::filesystem::path folder;
  Environment env;
  std::string input;
  std::chrono::nanoseconds time_limit{};
  std::size_t out_cap = kHookOutputCap;
  std::size_t err_cap = kHookOutputCap;
  StopSignal stop;
};
struct CappedRun {
  std::optional<int> exit_code;  // only when the shell exited by itself
  int signal = 0;                // the signal that ended it, when one did
  std::string out, err;          // raw bytes, each at most its cap
  bool out_cut = false;          // standard output passed its cap (in what was read)
  bool grace_ran_out = false;    // it exited, but its outputs were still open 500 ms later
  bool timed_out = false;        // the time limit ended it (no output then)
  bool stopped = false;          // the stop ended it (no output then)
  std::optional<std::string> start_failure;  // the system's words when it couldn't start
  std::chrono::nanoseconds elapsed{};
};

/// Runs `spec.command` as `/bin/bash -c` in `spec.folder`, in a process group of
/// its own, its input from an unnamed temporary file (a pipe when none can be
/// made), both outputs read side by side with its exit and read for at most
/// 500 ms more once it has exited; the time limit and the stop kill the whole
/// group. The shell is tethered (`SpawnOptions::die_with_parent`): it ends with
/// this program however that ends. Never fails. Runs on the caller's executor.
Task<CappedRun> run_bash_capped(CappedRunSpec spec);

/// Runs `command` as `/bin/bash -c command` in `project_folder` (its own process
/// group), `input` on its standard input, and reports how it ended. Never fails:
/// a start failure, the time limit and the stop are told inside the result. At
/// the time limit or the stop the whole group is killed and no output is kept.
/// Runs on the caller's executor; the input file is made on the blocking pool.
/// Cancelling it kills the group too.
Task<HookRun> run_hook_process(std::string command, std::filesystem::path project_folder, std::string input,
                               std::chrono::nanoseconds time_limit, StopSignal stop = {});

}  // namespace tovrin::agent::hooks
