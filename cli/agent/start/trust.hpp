// What a task starting in a folder knows of its project's files that run code
// and of its saved permissions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/agent/permissions/file.hpp"
#include "cli/agent/trust/gather.hpp"

namespace tovrin::agent {

/// What a task starting in a folder knows of its project's files and saved permissions.
struct ProjectTrust {
  FolderTrust trust;
  bool all_pinned = true;
  std::optional<permissions::PermissionsFile> permissions;
  std::optional<std::string> permissions_warning;
  std::optional<std::filesystem::path> git_toplevel;
};

/// The folder's trust, whether all of it is pinned, the saved permissions
/// (opened with `permissions_store_open` only when `permissions_home` is
/// given: "your permissions weren't read: …" on a failure) and the folder's
/// git top. Blocking.
ProjectTrust project_trust_load(const std::filesystem::path& folder,
                                const std::optional<std::filesystem::path>& home,
                                const std::optional<std::filesystem::path>& permissions_home);

}  // namespace tovrin::agent
