// The person's saved rules for one project: `code/permissions/<folder key>.json`
// in the program's home folder, outside the project. Every change re-reads the
// file under a lock and writes it whole, so two tasks' changes both stand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/permissions/rules.hpp"

namespace tovrin::agent::permissions {

struct PermissionsFile {
  std::filesystem::path path;  // not written into the file
  std::string folder;
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  // Where this project's package caches go instead of the usual folder, as the
  // person wrote it: a full path, or one that begins "~/" (the home folder).
  std::optional<std::string> package_cache = std::nullopt;

  /// The list of a decision.
  std::vector<std::string>& list(PermissionDecision decision);
  const std::vector<std::string>& list(PermissionDecision decision) const;
  /// The lines read as rules (lines that don't read are passed over).
  PermissionSet rules() const;
};

/// Where the project's rules live: `<home>/code/permissions/<key>.json`; the
/// error of making the folder's key. Reads the file system.
Result<std::filesystem::path> permissions_file_path(const std::filesystem::path& home,
                                                    const std::filesystem::path& project);

/// The file as it is; nothing when there is none. An unreadable or malformed
/// file is an error (never read as "no rules"), and so is a "package_cache"
/// that isn't text naming a full path or one under "~/". Blocking.
Result<std::optional<PermissionsFile>> permissions_file_read(const std::filesystem::path& path);

/// The project's permissions file opened for use, in `permissions_folder`
/// (the home folder's code/permissions): the file as it is; else a new one
/// for the project (its path as text, three empty lists, not written until a
/// rule is added), which takes over the allowed rules of the file an older
/// build kept under the same name in code/rules and is saved at once then
/// (that file's ask and deny lists stay behind, the file where it is). An
/// error reading either file, or saving the new one, is the result. Blocking.
Result<PermissionsFile> permissions_store_open(const std::filesystem::path& permissions_folder,
                                               const std::filesystem::path& project);

/// The person's words for a permissions file that couldn't be opened:
/// "your permissions weren't read: " and the error with its causes.
std::string permissions_unread_words(const Error& error);

/// Writes the file whole (0600, in a 0700 folder made when missing), keys in
/// the order folder, allow, ask, deny and, when set, package_cache, two-space
/// indentation. Blocking.
Status save_permissions_file(const PermissionsFile& file);

/// Adds `rule`, written back as its text, to the end of the list of `decision`
/// and takes it out of the other lists: true when it was added and saved, false
/// when it already stood in that list. The file is re-read under its lock, so
/// rules another task saved meanwhile are kept; `file` becomes what was
/// written. When it can't be saved (the folder, the lock, reading or writing the
/// file failed) `file` keeps the change and the error comes back. Blocking.
Result<bool> permission_rules_merge(PermissionsFile& file, PermissionDecision decision, const PermissionRule& rule);

/// Forgets entry `number` of the listing (allow, then ask, then deny, from 1):
/// its decision and line, or nothing when there is no such entry (the file is
/// not touched). The first equal line of that list is removed from the file as
/// it is now, under its lock. Blocking.
Result<std::optional<std::pair<PermissionDecision, std::string>>> forget_permission(PermissionsFile& file,
                                                                                    std::size_t number);

}  // namespace tovrin::agent::permissions
