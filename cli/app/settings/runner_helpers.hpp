// Small helpers between the command line and the subsystems: appending to
// files, names of this program and computer, the groups-only rule for servers, error
// context lines, the doctor's findings, worktree clean-up, the window
// assistant's marks and the sandbox's availability.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::app {

/// An existing file opened for appending only, with its path. Move-only; closes
/// the file when destroyed.
class AppendFile {
 public:
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  /// Hands the open file over: the caller closes it from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  friend Result<AppendFile> open_for_append(const std::filesystem::path& path);
  AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};
/// Opens an existing file for appending; a missing file is an error (the
/// system's, unchanged). Blocking.
Result<AppendFile> open_for_append(const std::filesystem::path& path);

/// The running program's path (invalid UTF-8 replaced), or "this tovrin".
std::string program_path_text();
/// The host name without ".local", trimmed; "this computer" when empty.
std::string this_computer_name();
/// Lower-case ASCII letters and digits, words joined by "-", at most 32 bytes,
/// no trailing "-"; "device" when nothing is left. Pure.
std::string device_label_from_name(std::string_view name);
/// The device label of `name` cut to at most 24 bytes, trailing "-" removed: the
/// first word of the labels a code session and the proxy give this computer. Pure.
std::string short_device_label(std::string_view name);
/// The label a code session gives this computer: "{label cut to 24} code".
std::string code_device_label();

/// The person's home folder and git user name (`git config --global --get
/// user.name`), each nothing when unknown. Runs git on the caller's executor.
Task<std::pair<std::optional<std::string>, std::optional<std::string>>> git_user_name();

/// Whether one of the person's servers may be used by name. No config.json, or
/// one without groups only: yes. Groups only: only names in `allowed`, exactly.
/// A config.json that exists but cannot be read or parsed: no (fail closed).
bool groups_only_allows(const std::filesystem::path& home, const std::vector<std::string>& allowed,
                        std::string_view name);

/// The result with `line` added as its error's outermost context. Pure.
template <class T>
Result<T> add_context_line(Result<T> result, std::string line) {
  if (result) return result;
  return std::unexpected(std::move(result).error().context(std::move(line)));
}
/// The context line of a project folder given to a command that can't be used:
/// "{} isn't a folder tovrin can read". (The files module names the file it
/// couldn't write or read itself, as "writing {}" and "reading {}".)
std::string unreadable_folder_context(std::string_view folder);

/// A task's own worktree, and the two git operations its clean-up needs.
struct TaskWorktree {
  std::string name;
  std::filesystem::path folder;
  std::optional<std::string> branch;
};
struct WorktreeOps {
  std::function<bool(const TaskWorktree&)> holds_work;
  std::function<Status(const TaskWorktree&)> remove;
};
/// Removes an empty worktree and says so, or says where it stays; one line on
/// standard error. Never fails. Blocking.
void worktree_after_task(const TaskWorktree& worktree, const WorktreeOps& ops);
/// The line worktree_after_task prints (with its line end). Blocking.
std::string worktree_after_task_text(const TaskWorktree& worktree, const WorktreeOps& ops);

/// An outcome worked out once: the first `get` runs its check, callers racing
/// it wait for that one run, and every call gives its outcome. Thread-safe.
class KeptReason {
 public:
  const std::optional<std::string>& get(const std::function<std::optional<std::string>()>& check);

 private:
  std::once_flag once_;
  std::optional<std::string> reason_;
};

/// Why commands can't run in a sandbox on this computer, or nothing when they
/// can: the sandbox check (bubblewrap present and starting, the sandbox helper
/// beside the program) runs once per process, on the first call, and its
/// outcome is kept for the rest of the process. Thread-safe.
std::optional<std::string> sandbox_missing_reason();

}  // namespace tovrin::app
