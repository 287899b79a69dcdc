// A project as the tree shows it: the survey of its folder (rules files,
// decision records, skills, languages, git) and the trees of its kept tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/memory/note.hpp"
#include "cli/agent/skills/skill_rows.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/tui/tree/task_tree.hpp"

namespace tovrin::tui {

/// How long each git question of the survey may take.
inline constexpr std::chrono::milliseconds kSurveyGitLimit{5'000};
/// Up to this many record files are read on the caller's thread alone; more
/// on up to `kSurveyReaders` threads.
inline constexpr std::size_t kSurveyReadAlone = 32;
inline constexpr std::size_t kSurveyReaders = 8;
/// The most files the survey's walk counts.
inline constexpr std::size_t kSurveyWalkLimit = 20'000;

struct RulesFile {
  std::string path;  // its name in the folder
  std::size_t lines = 0;          // its line count: no line after a final line feed
  std::vector<std::string> text;  // the text cut at each line feed
};

struct RecentCommit {
  std::string hash, when, subject;
};

struct ProjectTree {
  std::filesystem::path folder;  // canonical when it could be made so
  std::string folder_name;       // its last component
  std::vector<TaskTree> tasks;  // newest first
  std::vector<RulesFile> rules;
  std::vector<std::pair<std::string, std::string>> decisions;  // (name, title)
  std::vector<std::pair<std::string, std::string>> skills;     // (name, description)
  std::optional<std::filesystem::path> home;  // where the memories and the skills' record are kept
  bool memory_on = false;                     // the project keeps a notes file
  std::uint64_t memories_confirmed = 0, memories_new = 0, memories_waiting = 0;
  std::uint64_t memories_unused = 0, memories_retired = 0;
  std::vector<agent::memory::Note> memory_notes;  // every note, in the file's order
  std::uint64_t files = 0;
  std::vector<std::pair<std::string, std::uint64_t>> languages;  // most files first
  std::optional<std::string> branch;
  std::uint64_t changed = 0;
  std::vector<RecentCommit> commits;
  std::vector<agent::SkillRow> skill_rows;  // the skills' lives, from the skills-use record
};

/// The language a file's ending counts for ("cpp" → "C++"), or none; endings
/// compared exactly. Pure.
std::optional<std::string_view> survey_language_of(std::string_view path);

/// The survey of `folder` without its tasks: every part best effort, what
/// can't be read is left out. git runs with its monitor and hooks off and no
/// optional locks, each question within `kSurveyGitLimit`, ended early when
/// `stopped` answers true. Blocking.
/// With the program's `home`, the skills' rows come from the project's
/// skills-use record and the memories from its notes file (memory is on when
/// that file is there; the notes a newer one replaced are not counted).
ProjectTree rules_files_survey(const std::filesystem::path& folder, const std::function<bool()>& stopped = {},
                           const std::optional<std::filesystem::path>& home = std::nullopt);

/// The memory counts of the notes a newer one didn't replace: confirmed
/// (heartwood), new (sapwood), waiting for the person (proposed), unused
/// (dormant) and retired (deadwood). Pure.
void project_memory_counts(ProjectTree& p);

/// The trees of the tasks in `sessions` whose first "task" record names
/// `folder` (its canonical text), newest first (equal starts: greater path
/// first). Files that can't be read or hold no task are left out. Many files
/// are read on threads of its own, joined before it returns (`sealing` is
/// called from them). Blocking.
std::vector<TaskTree> project_task_trees(const std::filesystem::path& sessions, const std::filesystem::path& folder,
                                         const agent::LineSealing* sealing);

/// The row of the skill `name` from the project's skills-use record: the first
/// row with the name (compared byte for byte), or none when there is no such
/// row or it has no life yet. Pure; points into `p`.
const agent::SkillRow* project_skill_row(const ProjectTree& p, std::string_view name);

/// The folder's text as task records name it: canonical when it can be made so.
std::string project_folder_text(const std::filesystem::path& folder);

}  // namespace tovrin::tui
