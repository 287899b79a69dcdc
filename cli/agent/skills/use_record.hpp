// The skills-use record of a project: which skills were offered and when, each
// read or run of one and how the task went after it, the skills set aside, and
// the runs of commands that passed, from which skills are drafted. One JSON
// file per project under the home folder, never in the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovrin::agent {

/// One use of a skill.
struct SkillUseEntry {
  std::int64_t at_ms = 0;
  std::string task;
  std::string how;                      // "read" or "ran"
  std::optional<std::string> verdict;   // "for" or "against"
  std::string why;
  std::optional<std::string> checkpoint;
  bool operator==(const SkillUseEntry&) const = default;
};

/// One skill's life in the project.
struct SkillRecord {
  std::string name;
  std::int64_t seen_ms = 0;
  std::optional<std::int64_t> kept_ms;
  std::vector<SkillUseEntry> uses;
  std::optional<std::pair<std::int64_t, std::string>> set_aside;  // when, and why
  std::optional<std::int64_t> restored_ms;
  bool operator==(const SkillRecord&) const = default;
};

/// The commands of one message whose tests passed.
struct SkillRun {
  std::string task;
  std::string name;
  std::int64_t at_ms = 0;
  std::vector<std::string> commands;
  std::vector<std::string> shape;  // each command's "FILE" form
  bool operator==(const SkillRun&) const = default;
};

/// The whole record.
struct SkillsUse {
  std::string folder;
  std::vector<SkillRecord> skills;
  std::vector<SkillRun> runs;
  std::vector<std::vector<std::string>> offered;
  bool operator==(const SkillsUse&) const = default;
};

/// A draft found in the runs: the commands as run and the commands to show,
/// with the earlier run it matched.
struct RunDraft {
  std::vector<std::string> commands_run;
  std::vector<std::string> commands;
  SkillRun earlier;
};

inline constexpr std::size_t kMostSkillUses = 500;
inline constexpr std::size_t kMostSkillRuns = 200;

/// `<home>/code/skills/<folder key>.json`; none when the folder has no key.
std::optional<std::filesystem::path> skills_use_file_path(const std::filesystem::path& home,
                                                          const std::filesystem::path& project);

/// The record read from its text (an object, or an array of the four values).
/// Not JSON, or not an object or array: an empty record. An entry that is
/// broken (a missing required key, a wrong type) is left out and the rest is
/// kept, so one bad line doesn't lose the project's history. `whole`, when
/// given, says whether nothing was left out (blank text, "[]" and "{}" hold
/// nothing to leave out).
SkillsUse skills_use_from_text(std::string_view text, bool* whole = nullptr);
/// What a change of the record at `path` says when its file doesn't read
/// whole and so is kept as it is.
std::string skills_use_unread_words(const std::filesystem::path& path);
/// The record as its file holds it: two-space indentation, keys in order, no
/// final line feed.
std::string skills_use_text(const SkillsUse& record);

/// The project's record; empty when there is none or it can't be read.
/// Blocking; never fails.
SkillsUse skills_use_load(const std::filesystem::path& home, const std::filesystem::path& project);

/// Loads the record under its lock, sets its folder, lets `change` change it
/// and writes it whole (0600, in a 0700 folder), so two tasks that finish
/// together both keep what they did. A file that doesn't read whole is never
/// written over: the change fails with skills_use_unread_words. Fails with
/// "there's nowhere outside the project to keep what skills did" without a
/// folder key, else with the system's words. Blocking.
Status skills_use_change(const std::filesystem::path& home, const std::filesystem::path& project,
                         const std::function<void(SkillsUse&)>& change);

/// The skill's entry; a new one seen at `now_ms` is appended when none.
SkillRecord& skill_life_find(SkillsUse& record, std::string_view name, std::int64_t now_ms);
/// An entry for each name.
void skills_use_note_life(SkillsUse& record, const std::vector<std::string>& names, std::int64_t now_ms);
/// Appends one use (starting the entry at the use's time when new), keeping the newest 500.
void skills_use_life_update(SkillsUse& record, std::string_view name, SkillUseEntry use);
/// Looks for an earlier run of another task, newest first, that repeats the
/// new run's commands and wasn't offered; then appends the new run (the newest
/// 200 are kept).
/// Whether two lists hold the same commands: each command's plain words in
/// order and its options sorted, in any order and repeats counted once.
bool same_commands(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::optional<RunDraft> skills_use_drafts(SkillsUse& record, SkillRun run);
/// Appends the commands to "offered" unless the same list is there.
void skills_use_offered_add(SkillsUse& record, const std::vector<std::string>& commands);

/// Why the skill should be set aside now, if it should.
std::optional<std::string> skill_set_aside_reason(const SkillRecord& life, std::int64_t now_ms);
/// Sets aside each named skill that has a reason; gives the names and reasons.
std::vector<std::pair<std::string, std::string>> skills_set_aside(SkillsUse& record,
                                                                  const std::vector<std::string>& names,
                                                                  std::int64_t now_ms);
/// Lifts a skill's set-aside mark and notes when; false when it wasn't set aside.
bool skill_life_restore(SkillsUse& record, std::string_view name, std::int64_t now_ms);
/// Puts the project's set-aside skill `name` back: its mark lifted and the
/// time noted, the record written again either way (under its lock); false
/// when it wasn't set aside; the error of a record that can't be kept. Blocking.
Result<bool> skills_use_restore(const std::filesystem::path& home, const std::filesystem::path& project,
                                std::string_view name, std::int64_t now_ms);

/// What the check and the list say of a skill's life.
struct SkillLifeSummary {
  bool used = false;
  std::int64_t days_since_use = 0;
  std::size_t uses = 0, for_count = 0, against_count = 0;
  std::int64_t days_since_seen = 0;
  std::optional<std::string> set_aside;
};
/// None when the record has no entry for the name.
std::optional<SkillLifeSummary> skill_life_summary(const SkillsUse& record, std::string_view name,
                                                   std::int64_t now_ms);

/// Marks the uses of `task` made at `checkpoint` that aren't judged against
/// already as against, "you undid it"; gives each skill's name once.
std::vector<std::string> skills_use_uses_undone(SkillsUse& record, std::string_view task,
                                                std::string_view checkpoint);
/// The same on the project's record under `home`: loaded, marked and written
/// whole, giving the skills it marked. Fails with "there's nowhere outside the
/// project to keep what skills did" without a place for the record, or with
/// the write's words. Blocking.
Result<std::vector<std::string>> skills_use_mark_undone(const std::filesystem::path& home,
                                                        const std::filesystem::path& project, std::string_view task,
                                                        std::string_view checkpoint);

/// How a skill's uses since its last restoring went, for ordering a long list
/// of skills: 2 when more counted for it than against, 1 when it was used with
/// neither ahead (unjudged uses count for neither), 0 when it was never used
/// (or has no entry), -1 when more counted against it than for.
int skill_use_class(const SkillsUse& record, std::string_view name);
/// The names ordered by use: the highest use class first, then the most recent
/// use (of any time), the later first; names that tie keep their order.
std::vector<std::string> skills_by_use(const SkillsUse& record, std::vector<std::string> names);

/// The names of the skills the record sets aside.
std::vector<std::string> skills_use_set_aside_names(const SkillsUse& record);

}  // namespace tovrin::agent
