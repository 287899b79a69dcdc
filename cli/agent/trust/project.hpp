// Which skills a task may use, the project's checks for /review, and the
// edits of the pin lists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/trust/gather.hpp"

namespace tovrin::agent {

/// The ".md" files directly in ".agents/checks" of each folder from `project`
/// down to `folder` (just `folder` when it isn't inside `project`), each
/// folder's sorted by path, in that order. Reads the file system.
std::vector<std::filesystem::path> check_files_for(const std::filesystem::path& project,
                                                   const std::filesystem::path& folder);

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

/// Whether the task may use the skill: the person's own always, a project's
/// while every file of its folder is pinned as it is now; otherwise a note
/// naming it joins `notes`. Blocking.
bool skill_use_allowed(const FolderTrust& trust, std::vector<std::pair<std::string, std::string>>& notes,
                       const SkillSource& skill);

/// Whether the task may use a helper kind, the same way as a skill: the
/// person's own always, a project's while its file is pinned as it is now;
/// otherwise a note naming it joins `notes`. Blocking.
bool helper_kind_use_allowed(const FolderTrust& trust, std::vector<std::pair<std::string, std::string>>& notes,
                             std::string_view name, const std::filesystem::path& file, bool persons_own);

}  // namespace tovrin::agent
