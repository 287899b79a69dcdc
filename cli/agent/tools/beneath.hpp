// File access that never follows a symbolic link: every component below the
// project (or added) folder is opened with O_NOFOLLOW, so a link swapped in by a
// command running beside the tools cannot lead a read or write out of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::tools {

/// Reads the whole file at `resolved` (a path from resolve_project_path).
/// Errors carry the system's errno and its description as the message.
Result<std::string> read_beneath(const ToolContext& ctx, const fs::path& resolved);
/// Replaces (or creates, with O_EXCL) the file at `resolved` through a temporary
/// file renamed over it; creates missing folders when `make_folders`. An
/// existing file keeps its mode. Blocks on the file system.
Status write_beneath(const ToolContext& ctx, const fs::path& resolved, std::string_view bytes, bool make_folders);
/// Removes the file at `resolved` (never what a link points to).
Status remove_beneath(const ToolContext& ctx, const fs::path& resolved);

}  // namespace tovrin::tools
