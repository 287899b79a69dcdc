// The project's own files that make the agent run code or change what it does,
// found at task start with their trust states against the person's pins; the
// project's checks for /review; the edits of the pin lists; and which skills a
// task may use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/permissions/file.hpp"

namespace tovrin::agent {

/// One project file that runs code. `kind`: "rules", "import", "skill",
/// "helper", "hooks", "mcp", "plugin", "script" or "check"; `path` as shown
/// from the task's folder; `sha256` its content now in hex, empty when it
/// can't be read; `state` "new", "changed" or "pinned".
struct TrustEntry {
  std::string kind;
  std::string path;
  std::string sha256;
  std::optional<std::string> skill;
  std::optional<std::string> plugin;
  std::optional<std::string> server;
  std::string state;
  bool operator==(const TrustEntry&) const = default;
};

/// The person's yes for one file as it was.
struct Pin {
  std::string kind;
  std::string path;
  std::string sha256;
  bool operator==(const Pin&) const = default;
};

/// The project's pins from `<home>/code/trust/<folder key>.json`; empty without
/// a home, a folder key or a file that reads whole. Blocking.
std::vector<Pin> trust_pins_read(const std::optional<std::filesystem::path>& home,
                                 const std::filesystem::path& project);

/// "new" without a pin of the same kind and path, "pinned" when the pin holds
/// `sha256` (never for an unreadable file), else "changed".
std::string trust_state_of(const std::vector<Pin>& pins, std::string_view kind, std::string_view path,
                           std::string_view sha256);

/// The rules files found from the top of the repository down to `folder`:
/// AGENTS.md (else CLAUDE.md) and TOVRIN.md of each folder that has them, each
/// with its path and its name as shown from `folder`. Reads the file system.
std::vector<std::pair<std::filesystem::path, std::string>> rules_files_present(const std::filesystem::path& folder);

/// The ".md" files directly in ".agents/checks" of each folder from `project`
/// down to `folder` (just `folder` when it isn't inside `project`), each
/// folder's sorted by path, in that order. Reads the file system.
std::vector<std::filesystem::path> check_files_for(const std::filesystem::path& project,
                                                   const std::filesystem::path& folder);

/// Every project file of the task's folder that runs code: its rules files,
/// its skills' files, its hooks file and the scripts its hooks run, its
/// .mcp.json and its checks for /review, in that order of kinds, each with its
/// state against the pins in `home`. Blocking; reports no failure (a file that
/// can't be read has no SHA-256).
std::vector<TrustEntry> trust_scan(const std::filesystem::path& folder,
                                   const std::optional<std::filesystem::path>& home,
                                   const hooks::HooksSettings& hooks);

/// What a task starting in a folder knows of its project's files and saved permissions.
struct ProjectTrust {
  std::vector<TrustEntry> entries;
  bool all_pinned = true;
  std::optional<permissions::PermissionsFile> permissions;
  std::optional<std::string> permissions_warning;
  std::optional<std::filesystem::path> git_toplevel;
};

/// The scan, whether all of it is pinned, the saved permissions (read only
/// when `permissions_home` is given: "your permissions weren't read: …" on a
/// failure) and the folder's git top. Blocking.
ProjectTrust project_trust_load(const std::filesystem::path& folder,
                                const std::optional<std::filesystem::path>& home,
                                const std::optional<std::filesystem::path>& permissions_home,
                                const hooks::HooksSettings& hooks);

/// Removes every pin of the entry's kind and path.
void pins_drop_file(std::vector<Pin>& pins, const TrustEntry& entry);
/// Removes every pin of `path`, whatever its kind.
void pins_drop_path(std::vector<Pin>& pins, std::string_view path);
/// Removes every entry without a SHA-256 that no pin of its kind and path keeps.
void trust_entries_keep_present_or_pinned(std::vector<TrustEntry>& entries, const std::vector<Pin>& pins);

/// A skill as the task's skills list holds it.
struct SkillSource {
  std::string name;
  std::filesystem::path folder;
  bool persons_own = false;  // from the skills folder of the program's home
};

/// True when every file of the skill's folder is pinned as kind "skill" with
/// its current SHA-256 (also for a folder without files). Paths are shown from
/// `task_folder`. Blocking.
bool skill_files_pinned(const std::vector<Pin>& pins, const std::filesystem::path& task_folder,
                        const std::filesystem::path& skill_folder);

/// Whether the task may use the skill: the person's own always, a project's
/// while all its files are pinned; otherwise a note naming it joins `notes`.
bool skill_use_allowed(const std::vector<Pin>& pins, const std::filesystem::path& task_folder,
                       std::vector<std::pair<std::string, std::string>>& notes, const SkillSource& skill);

}  // namespace tovrin::agent
