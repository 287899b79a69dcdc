// File access that never follows a symbolic link: every component below the
// project (or added) folder is opened with O_NOFOLLOW, so a link swapped in by a
// command running beside the tools cannot lead a read or write out of it.
#pragma once

#include <filesystem>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::tools {

/// Reads the whole file at `resolved` (a path from resolve_project_path), only
/// when it is a regular file: a folder gives EISDIR, a named pipe, socket or
/// device an error naming it at once, without waiting on it.
/// Errors carry the system's errno and its description as the message.
Result<std::string> read_beneath(const ToolContext& ctx, const fs::path& resolved);

/// A file's bytes with their SHA-256 (the seen record's fingerprint).
struct FingerprintedBytes {
  std::string bytes;
  Digest digest;
};
/// `read_beneath` with the digest of what was read; a large file is hashed by a
/// second thread as it arrives, so the two overlap.
Result<FingerprintedBytes> read_beneath_fingerprinted(const ToolContext& ctx, const fs::path& resolved);

/// Replaces (or creates, with O_EXCL) the file at `resolved` through a temporary
/// file renamed over it; creates missing folders when `make_folders`. An
/// existing file keeps its mode. Blocks on the file system.
Status write_beneath(const ToolContext& ctx, const fs::path& resolved, std::string_view bytes, bool make_folders);
/// The words for a failed write: "{folder}: {error}" when the file's folder
/// couldn't be made, else "{path}: {error}" with the path as the model gave it.
std::string write_failure_text(std::string_view path, const Error& error);
/// The same for a file written as pieces, one after another, without joining
/// them; gives the digest of what was written (hashed beside the writing when large).
Result<Digest> write_beneath_fingerprinted(const ToolContext& ctx, const fs::path& resolved,
                                           const std::vector<std::string_view>& pieces, bool make_folders);
/// Removes the file at `resolved` (never what a link points to).
Status remove_beneath(const ToolContext& ctx, const fs::path& resolved);

}  // namespace tovrin::tools
