// The skills' work inside a task: placing the gathered skills (the set-aside
// ones apart, the tools' list), a skill the person runs, the list and the
// check the session shows, restoring a set-aside skill, and what the end of a
// turn learns from the message's commands and skill uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/skills/skill_rows.hpp"
#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// Puts the gathered skills into the task: those the project's use record sets
/// aside go apart, the rest become `skills` and the tools' list. Reads the use
/// record (blocking) when the task has a home folder.
void turn_skills_place(TurnState& state, std::vector<Skill> skills);

/// Whether a command holds a secret: an option or variable named like one with
/// a value, a value shaped like a token ("Bearer " aside), or an address with
/// a user and password.
bool command_holds_secret(std::string_view command);

/// How a skill's use stands after the checked runs from `from` on: the first
/// run of the tests settles it ("for", "the tests passed", or "against", "the
/// tests failed right after"), and so does a command that may change things and
/// failed ("against", "`COMMAND` failed right after", cut to 60 characters);
/// passing and read-only commands say nothing. None while nothing settled it.
std::optional<std::pair<std::string, std::string>> skill_use_verdict(const std::vector<CheckedRun>& runs,
                                                                     std::size_t from);

/// The commands of a message a draft may come from: those that passed and ran
/// tests or may change something, without output filters, a command repeated
/// straight after itself once.
std::vector<std::string> skill_draft_commands(const std::vector<CheckedRun>& runs);

/// The person runs the skill `name` with `arguments`: the project's parts read
/// again, the skill's text set to go with the next message, the "skill" record
/// written and the use noted; then none. A set-aside skill and no such skill
/// are refusals (their words, nothing changed); a skill file that can't be read
/// is the error. Blocking.
Result<std::optional<std::string>> skill_run_prepare(TurnState& state, std::string_view name,
                                                     std::string_view arguments);

/// /skills check: the project's parts read again and the skills checked
/// against the use record at the time now. Blocking; changes nothing.
std::vector<std::string> skills_check_run(TurnState& state);

/// The offers from the files passing commands wrote: each such run's skill
/// saying its files are generated (never for a command holding a secret, nor
/// under a name in use or offered already in this pass) is offered and waits
/// as the draft /skills keep keeps; with nobody to ask and drafts kept
/// unasked, it is kept at once, unpinned. Blocking.
void skills_after_turn(TurnState& state, const std::vector<CheckedRun>& runs);

/// What a turn's skills did, for the project's skills-use record: the skills
/// offered, the time, each use with its judged entry, the message's passing
/// run (if any), whether a draft found from that run may be offered, and
/// whether skills grow (setting aside the offered ones that earned it).
struct SkillFacts {
  std::vector<std::string> offered;
  std::int64_t now_ms = 0;
  std::vector<std::pair<std::string, SkillUseEntry>> used;
  std::optional<SkillRun> run;
  bool offers = false;
  bool growing = false;
};
/// What the record gave back: the draft to offer and the skills set aside.
struct SkillResults {
  std::optional<RunDraft> draft;
  std::vector<std::pair<std::string, std::string>> set_aside;
};
/// Keeps what the turn's skills did in the project's skills-use record, kept
/// under the home folder: notes the offered skills, adds each use, adds the run
/// (a draft offered is marked as offered) and sets aside what earned it, then
/// writes the record whole. Fails with "there's nowhere outside the project to
/// keep what skills did" without a place for it, or with the write's words.
/// Blocking.
Result<SkillResults> skills_record_results(const std::filesystem::path& home, const std::filesystem::path& folder,
                                           const SkillFacts& facts);
/// The rows of the skills view: one for each of the task's skills, then one for
/// each set-aside skill (marked as the second list), from the project's
/// skills-use record (an empty one without a home folder). Blocking.
std::vector<SkillRow> turn_skills_view(const TurnState& state);

/// Words for the person from an operation that did what was asked, or that
/// refused (nothing was tried, nothing changed).
struct SkillWords {
  std::string text;
  bool refused = false;
};

/// /skills restore NAME: the words for the person; no home folder and a name
/// that isn't set aside are refusals, a use record that can't be read or
/// written is the error. Blocking.
Result<SkillWords> skill_restore(TurnState& state, std::string_view name, std::int64_t now_ms);

}  // namespace tovrin::agent
