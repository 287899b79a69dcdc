// The checkpoint store: snapshots of a project's files in a private bare git
// repository under the home folder, never touching the project's own git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace tovrin::agent {

/// One project's store.
struct CheckpointStore {
  std::filesystem::path store;    // the bare repository
  std::filesystem::path project;  // canonical; git's work tree and working folder
  std::optional<std::filesystem::path> index;  // another index file, for a second folder
};

/// Files larger than this never enter a snapshot.
inline constexpr std::uintmax_t kCheckpointLargeFile = 2097152;

/// The first 8 bytes of the SHA-256 of the path's text, as 16 lowercase hex digits.
std::string checkpoint_store_key(std::string_view path);

/// Opens (making it on first use) the store of `project` under `snapshots`.
Result<CheckpointStore> checkpoint_store_open(const std::filesystem::path& snapshots,
                                              const std::filesystem::path& project);

/// A prepared git command of the store: program, arguments, environment, folder.
struct CheckpointGitCommand {
  std::vector<std::string> args;
  Environment env;
  std::filesystem::path cwd;
};
CheckpointGitCommand checkpoint_git_command(const CheckpointStore& store, const std::vector<std::string>& args);

/// Runs git in the store and gives its standard output; `stdin_bytes` feeds it.
Result<std::string> checkpoint_git(const CheckpointStore& store, const std::vector<std::string>& args,
                                   std::optional<std::string> stdin_bytes = std::nullopt);

/// Runs git commands of the store side by side on a private event loop of this
/// thread, at most `at_once` at a time, each with checkpoint_git's time limit and
/// words for a failure; each outcome stands in its command's place. Blocking (git).
std::vector<Result<std::string>> checkpoint_git_together(const CheckpointStore& store,
                                                         const std::vector<std::vector<std::string>>& commands,
                                                         std::size_t at_once);

/// Writes the project's current files into the store; gives the tree id.
Result<std::string> checkpoint_snapshot_tree(const CheckpointStore& store);

/// The exclude line ("/" and the escaped path) for a large file's relative path.
std::string checkpoint_exclude_line(std::string_view relative);

}  // namespace tovrin::agent
