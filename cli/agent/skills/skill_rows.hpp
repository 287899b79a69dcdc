// A skill's life in words: the rows the skills view, the project's overview
// and the tree read (where the skill stands, how often it was used and how its
// uses counted, what its line costs a step), and the words made from a row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/skills/use_record.hpp"

namespace tovrin::agent {

/// The part of a skill's life record the words use.
struct SkillLife {
  enum class Standing : std::uint8_t { on_trial, kept, set_aside };
  Standing standing = Standing::on_trial;
  std::optional<std::string> set_aside_why;
  std::uint64_t uses = 0;
  std::uint64_t counted_for = 0;
  std::uint64_t counted_against = 0;
  bool operator==(const SkillLife&) const = default;
};

/// One skill as the listings read it.
struct SkillRow {
  using Standing = SkillLife::Standing;
  std::optional<SkillLife> life;  // none while the record holds nothing of the skill
  std::string name;
  std::uint64_t tokens_a_step = 0;
  bool second_list = false;  // from the task's set-aside skills
  bool operator==(const SkillRow&) const = default;
};

/// The row of a skill from the project's skills-use record: set aside while
/// the record says so (with its reason), kept once it was kept, else on trial;
/// the uses made up to `now_ms`, and those judged for and against. No life when
/// the record has no entry of the name. Pure.
SkillRow skill_row_of(const SkillsUse& record, std::string_view name, std::string_view description,
                      std::int64_t now_ms, bool second_list);

/// The use summary of one skill of the record as of `now_ms` (milliseconds
/// since 1970): its standing, the uses made by then and how many counted for
/// and against it. The row's line cost is left at 0 (the record doesn't hold
/// the description). None when the record has no entry of the name. Pure.
std::optional<SkillRow> skill_use_summary(const SkillsUse& record, std::string_view name, std::int64_t now_ms);

/// The use summaries of a project's skills for the project's survey. The
/// project is `path`'s parent's parent (its skills folder's, .agents/skills);
/// a path without one, or no home, gives none. From the project's skills-use
/// record in `home`: one summary for each skill the record lists, in its
/// order, as of now, so a skill no longer in the project still shows and a
/// skill the record never saw has none. Blocking.
std::vector<SkillRow> skills_use_summaries(const std::filesystem::path& path,
                                           const std::optional<std::filesystem::path>& home);

/// "not used yet" for no uses; otherwise "1 use" or "N uses", then ", F for, A
/// against".
std::string skill_uses_words(const SkillRow& row);

/// The listing's words for the named skill (the first row of that name outside
/// the second list): "STANDING · USES · about N tokens a step"; none without
/// such a row or without a life record.
std::optional<std::string> skill_listing_words(const std::vector<SkillRow>& rows, std::string_view name);

/// The project's account of one row: "NAME: STANDING · USES · about N tokens a
/// step", a set-aside skill with its reason; without a life record, on trial
/// and not used yet.
std::string skill_life_line(const SkillRow& row);

/// The standing's word: "on trial", "kept" or "set aside".
std::string_view skill_standing_word(SkillRow::Standing standing);

}  // namespace tovrin::agent
