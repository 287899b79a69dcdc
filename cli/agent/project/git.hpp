// git at task start: a blocking run with a time limit, the hooks folder git
// uses (core.hooksPath) and its resolution to a folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/project/facts.hpp"

namespace tovrin::agent {

/// How one git run ended, and its standard output when asked for.
struct GitAnswer {
  bool success = false;  // exited with status 0
  std::string out;
  int status = -1;  // the exit status; -1 when killed (by a signal, the time limit or the stop)
};

/// How long one of these git runs may take.
inline constexpr std::chrono::milliseconds kProjectGitLimit{10'000};

/// Runs git with `args` in `folder` through the shared runner (`tools::run_git`: its
/// own process group, tied to this process through the tether, standard input
/// empty, GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE removed, GIT_OPTIONAL_LOCKS=0),
/// standard output kept (up to 1 MiB) when `keep_output`. Past `limit`, or once
/// `stopped` answers true, the group is killed and the run counts as failed.
/// Nothing when git can't be started. Blocks: off the async threads.
std::optional<GitAnswer> git_run_blocking(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                          bool keep_output, std::chrono::milliseconds limit = kProjectGitLimit,
                                          const std::function<bool()>& stopped = {});

/// git's core.hooksPath for the folder, trimmed; none when unset, empty or git fails
/// (or was stopped).
std::optional<std::string> git_hooks_path(const std::filesystem::path& folder,
                                          const std::function<bool()>& stopped = {});
/// The same, told apart from a git that couldn't say: the outer none when git
/// didn't start, failed otherwise than "not set", ran out of time or was stopped.
std::optional<std::optional<std::string>> git_hooks_path_known(const std::filesystem::path& folder,
                                                               const std::function<bool()>& stopped = {});

/// The hooks path as a folder: "~/" under HOME, a relative one under the
/// repository's top folder, its longest existing part made canonical, then
/// relative to the folder when it lies inside it, else absolute.
std::filesystem::path git_hooks_path_resolve(const std::filesystem::path& folder, const std::string& hooks_path,
                                             const std::function<bool()>& stopped = {});

/// The hooks folder in effect now, asking git again; the recorded folder while
/// the setting is as it was at task start (or unset now).
std::optional<std::filesystem::path> git_hooks_folder(const RunFilesWatch& record);
/// The same for a core.hooksPath already read now (`now`), so no second git runs.
std::optional<std::filesystem::path> git_hooks_folder(const RunFilesWatch& record, const std::optional<std::string>& now,
                                                      const std::function<bool()>& stopped = {});

/// The task's record of the files that decide what runs, for the folder.
RunFilesWatch run_files_watch_new(const std::filesystem::path& folder);

}  // namespace tovrin::agent
