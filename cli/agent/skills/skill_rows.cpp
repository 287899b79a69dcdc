// The skills' rows and their words.
#include "cli/agent/skills/skill_rows.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent {
namespace {

const SkillRecord* life_named(const SkillsUse& record, std::string_view name) {
  for (const SkillRecord& life : record.skills)
    if (life.name == name) return &life;
  return nullptr;
}

// The row's part of a life entry, counting the uses made up to `until_ms`.
SkillLife row_life_of(const SkillRecord& life, std::int64_t until_ms) {
  SkillLife l;
  if (life.set_aside) {
    l.standing = SkillRow::Standing::set_aside;
    if (!life.set_aside->second.empty()) l.set_aside_why = life.set_aside->second;
  } else if (life.kept_ms) {
    l.standing = SkillRow::Standing::kept;
  }
  for (const SkillUseEntry& use : life.uses) {
    if (use.at_ms > until_ms) continue;
    ++l.uses;
    if (use.verdict == "for") ++l.counted_for;
    else if (use.verdict == "against") ++l.counted_against;
  }
  return l;
}

}  // namespace

SkillRow skill_row_of(const SkillsUse& record, std::string_view name, std::string_view description,
                      std::int64_t now_ms, bool second_list) {
  SkillRow row;
  row.name = std::string(name);
  row.tokens_a_step = skill_line_tokens(name, description);
  row.second_list = second_list;
  if (const SkillRecord* life = life_named(record, name))
    row.life = row_life_of(*life, now_ms);
  return row;
}

std::optional<SkillRow> skill_use_summary(const SkillsUse& record, std::string_view name, std::int64_t now_ms) {
  const SkillRecord* life = life_named(record, name);
  if (!life) return std::nullopt;
  SkillRow row;
  row.name = std::string(name);
  row.life = row_life_of(*life, now_ms);
  return row;
}

std::vector<SkillRow> skills_use_summaries(const std::filesystem::path& path,
                                           const std::optional<std::filesystem::path>& home) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return {};
  const std::filesystem::path project = parent.parent_path();
  if (project.empty() || project == parent || !home) return {};
  const SkillsUse record = skills_use_load(*home, project);
  const auto now_ms =
      static_cast<std::int64_t>(std::min<std::uint64_t>(turn_now_ms(), std::numeric_limits<std::int64_t>::max()));
  std::vector<SkillRow> rows;
  for (const SkillRecord& life : record.skills)
    if (std::optional<SkillRow> row = skill_use_summary(record, life.name, now_ms)) rows.push_back(std::move(*row));
  return rows;
}

std::string_view skill_standing_word(SkillRow::Standing standing) {
  switch (standing) {
    case SkillRow::Standing::kept: return "kept";
    case SkillRow::Standing::set_aside: return "set aside";
    case SkillRow::Standing::on_trial: break;
  }
  return "on trial";
}

std::string skill_uses_words(const SkillRow& row) {
  const std::uint64_t uses = row.life ? row.life->uses : 0;
  if (uses == 0) return "not used yet";
  return fmt::format("{}, {} for, {} against", uses == 1 ? std::string("1 use") : fmt::format("{} uses", uses),
                     row.life->counted_for, row.life->counted_against);
}

std::optional<std::string> skill_listing_words(const std::vector<SkillRow>& rows, std::string_view name) {
  for (const SkillRow& row : rows) {
    if (row.name != name || row.second_list) continue;
    if (!row.life) return std::nullopt;
    return fmt::format("{} \u00b7 {} \u00b7 about {} tokens a step", skill_standing_word(row.life->standing),
                       skill_uses_words(row), row.tokens_a_step);
  }
  return std::nullopt;
}

std::string skill_life_line(const SkillRow& row) {
  std::string standing = "on trial";
  if (row.life) {
    standing = std::string(skill_standing_word(row.life->standing));
    if (row.life->standing == SkillRow::Standing::set_aside && row.life->set_aside_why)
      standing += ", " + *row.life->set_aside_why;
  }
  return fmt::format("{}: {} \u00b7 {} \u00b7 about {} tokens a step", row.name, standing, skill_uses_words(row),
                     row.tokens_a_step);
}

}  // namespace tovrin::agent
