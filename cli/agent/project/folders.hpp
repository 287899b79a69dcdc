// Folders at task start: the git root a folder belongs to, local rules files
// git tracks, the folder key that names per-project files, and the check of a
// folder the person adds to a task.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tovrin::agent {

/// HOME made canonical; none when unset or it can't be made canonical.
std::optional<std::filesystem::path> home_dir_canonical();

/// The nearest folder at or above `folder` holding ".git" (links followed),
/// never the home folder or above it; `folder` itself when none. Runs nothing.
std::filesystem::path find_git_root(const std::filesystem::path& folder);

/// The root, then each folder below it down to `folder`; `folder` alone when
/// it does not lie under the root.
std::vector<std::filesystem::path> folders_root_to(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder);

/// The folder chain that rules files, helper kinds, checks and skills are
/// looked for in: the top folder down to the task's folder (`folders_root_to`).
inline std::vector<std::filesystem::path> folder_chain(const std::filesystem::path& top,
                                                               const std::filesystem::path& task_folder) {
  return folders_root_to(top, task_folder);
}

/// The entries directly in `folder` that are regular files (links followed)
/// ending ".md" exactly, sorted by path; none for a missing or unreadable folder.
std::vector<std::filesystem::path> markdown_files_sorted(const std::filesystem::path& folder);

/// A project folder's two helper-kind folders, in reading order: `.claude/agents`, `.agents/agents`.
std::array<std::filesystem::path, 2> project_agent_folders(const std::filesystem::path& folder);

/// One file a rules reader looks at: its full path and its name as seen from
/// the task's folder ("AGENTS.md", "../../TOVRIN.md").
struct RulesFileCandidate {
  std::filesystem::path path;
  std::string shown;
  bool operator==(const RulesFileCandidate&) const = default;
};

/// For each folder of the chain from the git root down to `task_folder`:
/// AGENTS.md when it exists there, else CLAUDE.md when that does, and always
/// TOVRIN.md (readers skip what they can't read). Reads the file system.
std::vector<RulesFileCandidate> rules_file_candidates(const std::filesystem::path& task_folder);

/// A path as the task's folder shows it: relative to it, with one "../" for
/// each level climbed above it ("" for the folder itself); the path whole when
/// no folder above holds it. Invalid UTF-8 becomes U+FFFD. Pure.
std::string display_path_from_folder(const std::filesystem::path& task_folder, const std::filesystem::path& path);

/// The regular "TOVRIN.local.md" files from the git root down to the project, root first.
std::vector<std::filesystem::path> local_rules_files(const std::filesystem::path& project);

/// Whether git tracks "TOVRIN.local.md" in `folder`. Blocks on git.
bool git_tracks_local_rules(const std::filesystem::path& folder);

/// One note for each local rules file that git tracks. Blocks on git.
std::vector<std::string> local_rules_tracked_notes(const std::filesystem::path& project);

/// The same place in the repository's main folder when `path` lies in a linked
/// git worktree; none otherwise.
std::optional<std::filesystem::path> main_checkout_path(const std::filesystem::path& path);

/// The repository's main folder when `folder` is the top of a linked git
/// worktree (its .git file names a folder under the main .git/worktrees/ whose
/// commondir leads back); none otherwise.
std::optional<std::filesystem::path> git_common_dir(const std::filesystem::path& folder);

/// The folder's key: the first 8 bytes of the SHA-256 of its canonical path (a
/// worktree's moved to the main folder), as 16 lowercase hex digits; the error
/// of making the path canonical.
Result<std::string> folder_key_hex16(const std::filesystem::path& path);

/// Whether one of `chars` occurs in `text`.
bool path_has_unnamable_char(std::string_view text, std::string_view chars);

/// Whether the answer of examining a path without following links says it is a
/// symbolic link; false when the path couldn't be examined.
bool is_link(std::filesystem::file_status status);

/// "~" for the home folder, "~/..." inside it, else the path whole: `path_with_tilde`
/// over the canonical home folder.
std::string home_relative_shown(const std::filesystem::path& path);

/// The folder the person typed, as a canonical folder, or one sentence why it
/// can't be added to the task. `program_home` counts as a place of secrets.
std::variant<std::filesystem::path, std::string> read_rules_check_added_folder(
    std::string_view typed, const std::filesystem::path& project,
    const std::optional<std::filesystem::path>& program_home);

/// The nearest .mcp.json that is a regular file (a link followed), looked for
/// in `start` and then each folder above it, the `stop` folder the last one
/// looked in; none when there is none. Blocking.
std::optional<std::filesystem::path> find_project_mcp_json(const std::filesystem::path& start,
                                                           const std::filesystem::path& stop);

/// The "sha256" text of a yes file (`code/hooks/<key>.json`, `code/mcp/<key>.json`):
/// read strictly as JSON, any object, that one member; none otherwise. Blocking.
std::optional<std::string> yes_file_sha256(const std::filesystem::path& file);

}  // namespace tovrin::agent
