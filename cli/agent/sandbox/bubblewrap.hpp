// The Linux sandbox: the places of one run, the bubblewrap argument list, and the
// once-per-process probe that decides whether bubblewrap works on this computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tovrin::agent {

/// Where the helper is bound inside the sandbox when /tmp is a fresh file system.
inline constexpr std::string_view kHelperMountPoint = "/tmp/.tovrin-rozadu-sandbox";

struct SandboxSeatbelt {};
struct SandboxBubblewrap {
  std::filesystem::path bwrap;
  std::filesystem::path helper;
};
/// Why there is no sandbox when bubblewrap isn't on PATH.
inline constexpr std::string_view kBubblewrapMissing =
    "bubblewrap isn't installed (on Ubuntu and Debian: sudo apt install bubblewrap)";
struct SandboxMissing {
  std::string reason;
};
/// Which sandbox this computer has.
using SandboxKind = std::variant<SandboxSeatbelt, SandboxBubblewrap, SandboxMissing>;

/// The places of one sandboxed run.
struct SandboxLayout {
  std::filesystem::path project;
  std::filesystem::path temporary;
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> hidden_folders;
  std::vector<std::filesystem::path> hidden_files;
  std::vector<std::filesystem::path> fresh_tmpfs;
  std::filesystem::path helper;
  std::vector<std::filesystem::path> added;
  std::optional<std::filesystem::path> missing_git;
  std::optional<std::filesystem::path> cache;
  std::optional<std::pair<std::filesystem::path, std::uint16_t>> proxy;
};

/// The layout for a project and a temporary folder: `.git` kept read-only (or covered
/// when missing), the secret places of `home` and the program home hidden, fresh /tmp
/// and /run. Fails when the project's `.git` is a link.
Result<SandboxLayout> sandbox_layout_new(const std::filesystem::path& project, const std::filesystem::path& temporary,
                                         const std::optional<std::filesystem::path>& program_home,
                                         const std::optional<std::filesystem::path>& home,
                                         const std::filesystem::path& helper);
/// Adds writable folders, each with the `.git` places it holds.
void sandbox_layout_add_folders(SandboxLayout& layout, const std::vector<std::filesystem::path>& folders);
/// Sets the package cache and the proxy part, replacing earlier values.
SandboxLayout sandbox_layout_finish(SandboxLayout layout, std::optional<std::filesystem::path> cache,
                                    std::optional<std::pair<std::filesystem::path, std::uint16_t>> proxy);
/// bubblewrap's whole argument list (after the program), ending "--" "/bin/bash" "-c" COMMAND.
std::vector<std::string> bubblewrap_args(const SandboxLayout& layout, std::string_view command);
/// The folders the helper lets the command write in.
std::vector<std::filesystem::path> helper_write_list(const SandboxLayout& layout);
/// Whether `paths` holds "/tmp".
bool layout_has_tmp(const std::vector<std::filesystem::path>& paths);
/// Removes the empty `.git` mount point bubblewrap leaves in a project without one.
void remove_left_git_mount(const SandboxLayout& layout);
/// `folder`/.git (unresolved) when something is there, and the resolved gitdir it names
/// when that lies inside `folder`.
std::vector<std::filesystem::path> git_dirs_to_protect(const std::filesystem::path& folder);

/// The first executable `bwrap` on PATH (absolute entries only), resolved.
std::optional<std::filesystem::path> find_bubblewrap();
/// This program's own file, when this process is the program proper.
std::optional<std::filesystem::path> find_sandbox_helper();
/// The reason bubblewrap gave on its standard error, worded for the person.
std::string probe_failure_text(std::string_view stderr_text);
/// Runs bubblewrap once with `exit 0` in a fresh private folder: Bubblewrap or Missing.
/// Blocks the calling thread for up to about 10 s.
SandboxKind sandbox_probe(const std::optional<std::filesystem::path>& bwrap,
                          const std::optional<std::filesystem::path>& helper);
/// The cached answer for this process; the first call runs the probe (and blocks).
const SandboxKind& sandbox_kind();
/// Why go mode cannot run: this computer has no sandbox (with the reason), or
/// the task's sandbox is off. May probe for the sandbox once per process.
std::string sandbox_status_note();

}  // namespace tovrin::agent
