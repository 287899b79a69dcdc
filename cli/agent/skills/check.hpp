// The skills check: one line for each thing about the task's skills that
// deserves the person's attention, or one line saying nothing does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/skills/skill.hpp"
#include "cli/agent/skills/use_record.hpp"

namespace tovrin::agent {

/// "the plugin {plugin}'s", "yours" or "this project's".
std::string skill_place_words(const Skill& skill);

/// Where a relative path leads from a skill's folder.
enum class LinkPlace { missing, inside, outside };
LinkPlace skill_link_in_folder(const std::filesystem::path& folder, std::string_view path);

/// The check's lines over the task's skills and set-aside skills, the use
/// record and the time now (ms since 1970). Reads the skills' files and makes
/// the model's list of the skills to count what it holds (blocking); changes
/// nothing.
std::vector<std::string> skills_check(const std::vector<Skill>& skills, const std::vector<Skill>& set_aside,
                                      const SkillsUse& record, std::int64_t now_ms);

}  // namespace tovrin::agent
