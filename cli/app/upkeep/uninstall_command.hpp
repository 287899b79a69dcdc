// `tovrin uninstall`: the program's releases, links, background service and
// shell start-up lines taken out after the person's yes; the home folder with
// the account key, settings and history, and every model file, stay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::upkeep {

/// The shell start-up files looked at, in order, relative to the person's home.
inline constexpr const char* kShellStartupFiles[] = {".zshrc", ".bashrc", ".bash_profile", ".profile",
                                                     ".config/fish/conf.d/tovrin.fish"};

/// What taking the files out changed.
struct UninstalledFiles {
  std::filesystem::path root;
  std::vector<std::filesystem::path> shell_files;  // changed or removed, in the order above
};

/// Removes `<root>/bin/tovrin`, `<root>/bin` when empty, `<root>/current` and
/// `<root>/versions`, then the installer's lines of each start-up file in
/// `person_home` (a fish file left with nothing is removed; others are
/// rewritten by rename, keeping their mode). The first failure stops it.
/// Blocking.
Result<UninstalledFiles> uninstall_files(const std::filesystem::path& root, const std::filesystem::path& person_home);

/// The uninstall command's body.
Task<Status> uninstall_command(Uninstall args, bool json, std::filesystem::path home);

}  // namespace tovrin::app::upkeep
