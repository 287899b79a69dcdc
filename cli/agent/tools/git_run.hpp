// Running git for the file tools' checks and the turn's git facts: no optional
// locks, no inherited repository variables, empty standard input, tied to this
// process's life through the tether (base/tether.hpp); optionally a
// time limit and a stop that end the child's whole process group.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::tools {

struct GitRun {
  bool by_signal = false;
  int status = -1;  // the exit status when not ended by a signal
  std::string out;
  std::string err;
};

/// Bounds on one child: it is killed (its whole process group, SIGKILL) once
/// `timeout` has passed or `stopped` answers true; `stopped` is asked from the
/// waiting thread every 50 ms.
struct ChildLimits {
  std::chrono::milliseconds timeout{10'000};
  std::function<bool()> stopped;
};

/// Runs git with `args` in `cwd`, GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE removed
/// and GIT_OPTIONAL_LOCKS=0 and GIT_TERMINAL_PROMPT=0 set, and waits for it at most 60 s (its process group is
/// killed then); nothing when it can't start (its folder missing too) or ran past that, with errno
/// saying why (the spawn's error, ETIMEDOUT, or ECANCELED when stopped). Blocks.
std::optional<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

/// The same within `limits`; nothing also when it was killed for them. Blocks.
std::optional<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              const ChildLimits& limits);

/// `run_git` within `limits` with git's messages untranslated (LC_ALL=C), for a
/// caller that reads git's words ("Would remove "), as `git_output` does. Blocks.
std::optional<GitRun> run_git_english(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                      const ChildLimits& limits);

/// Runs `program` (looked up in PATH) with `args` in `cwd` (this process's own
/// folder when none), standard input empty, this process's environment, in a
/// process group of its own, within `limits`; nothing when it can't start or
/// was killed for the limits. Blocks.
std::optional<GitRun> run_program_limited(const std::string& program, const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd,
                                          const ChildLimits& limits);

/// `run_program_limited` with standard input, output and error all on the null
/// device: what the program says is never read or kept (`out` and `err` stay
/// empty); the wait ends when the program does. Blocking.
std::optional<GitRun> run_program_quiet(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::filesystem::path>& cwd, const ChildLimits& limits);

}  // namespace tovrin::tools
