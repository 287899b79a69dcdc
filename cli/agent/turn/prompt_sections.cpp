// Texts about the task's skills and the person's pictures.
#include "cli/agent/turn/prompt_sections.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/turn/measures.hpp"

namespace tovrin::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillsInstruction =
    "Skills: instructions for particular jobs. When one fits the task, read it first, as read skill:NAME, and "
    "follow it; read the files it names as skill:NAME/PATH.";
constexpr std::uint64_t kSkillsTokens = 1'000;
constexpr std::size_t kDescriptionChars = 240;

// A later skill of the same name stands for the earlier one (the skills'
// own skill_drop_named lives a floor above this folder).
void add_skill(std::vector<Skill>& list, Skill skill) {
  std::erase_if(list, [&](const Skill& s) { return s.name == skill.name; });
  list.push_back(std::move(skill));
}

}  // namespace

SkillsFolder skills_load_all(const fs::path& project, const fs::path& top, const std::optional<fs::path>& home,
                             bool read_project, const SkillsFolderLoader& load) {
  std::vector<std::pair<fs::path, bool>> folders;
  if (home) folders.emplace_back(*home / "skills", true);
  if (read_project)
    for (const fs::path& folder : folder_chain(top, project)) folders.emplace_back(folder / ".agents" / "skills", false);
  SkillsFolder out;
  for (const auto& [folder, yours] : folders) {
    SkillsFolder got = load(folder, yours);
    for (std::string& problem : got.problems) out.problems.push_back(std::move(problem));
    for (Skill& skill : got.skills) add_skill(out.skills, std::move(skill));
  }
  return out;
}

std::pair<std::vector<Skill>, std::vector<Skill>> skills_split_by_names(const std::vector<Skill>& skills,
                                                                         const std::vector<std::string>& names) {
  std::pair<std::vector<Skill>, std::vector<Skill>> out;
  for (const Skill& skill : skills) {
    const bool named = std::find(names.begin(), names.end(), skill.name) != names.end();
    (named ? out.first : out.second).push_back(skill);
  }
  return out;
}

std::string prompt_skill_line(std::string_view name, std::string_view description) {
  std::string shown = first_chars(description, kDescriptionChars);
  const bool cut = shown.size() < description.size();
  return fmt::format("\n- {}: {}{}", name, shown, cut ? "…" : "");
}

std::uint64_t skill_line_tokens(std::string_view name, std::string_view description) {
  // The estimate counts the line without the cut's mark.
  const std::string shown = first_chars(collapse_white_space(description), kDescriptionChars);
  return bytes_token_estimate(fmt::format("\n- {}: {}", name, shown).size());
}

std::optional<std::string> prompt_skills_text(const std::vector<Skill>& skills) {
  if (skills.empty()) return std::nullopt;
  std::string text(kSkillsInstruction);
  std::size_t listed = 0;
  for (const Skill& skill : skills) {
    if (listed == kSkillsListed) break;
    const std::string line = prompt_skill_line(skill.name, skill.description);
    if (bytes_token_estimate(text.size()) + bytes_token_estimate(line.size()) > kSkillsTokens) break;
    text += line;
    ++listed;
  }
  if (listed < skills.size()) text += fmt::format("\n({} more aren't listed, for room.)", skills.size() - listed);
  return text;
}

std::optional<std::string> prompt_skills_section(const std::optional<std::string>& earlier,
                                                 const std::vector<Skill>& skills) {
  std::optional<std::string> text = prompt_skills_text(skills);
  if (earlier && text) return *earlier + "\n\n" + *text;
  return earlier ? earlier : text;
}

std::uint64_t picture_token_estimate(std::uint32_t width, std::uint32_t height) {
  return tools::picture_tokens_for_size(width, height);
}

std::string prompt_attached_note(const AttachedPicture& picture, std::uint64_t number) {
  const std::string scaled = picture.scaled ? fmt::format(", scaled down from {}×{}", picture.unscaled_width,
                                                          picture.unscaled_height)
                                            : std::string();
  return fmt::format("attached {} as picture {} ({}×{}{}, about {} tokens)", picture.name, number, picture.width,
                     picture.height, scaled, format_thousands(picture_token_estimate(picture.width, picture.height)));
}

std::vector<std::string> picture_labels(const std::vector<std::pair<std::string, std::uint64_t>>& pictures) {
  std::vector<std::string> out;
  out.reserve(pictures.size());
  for (const auto& [name, number] : pictures) out.push_back(fmt::format("picture {} ({})", number, name));
  return out;
}

}  // namespace tovrin::agent
