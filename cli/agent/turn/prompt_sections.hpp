// Texts the model reads about the task's skills and the person's pictures: the
// search of a task's skill folders, the skills section of the prompt, the note
// of an attached picture and the short labels of pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::agent {

/// One skill found in a skills folder.
struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path folder;
  bool yours = false;  // from the person's own skills folder, not the project's
  std::optional<std::string> plugin;          // the plugin that brought it
  std::optional<std::filesystem::path> file;  // its text when that isn't SKILL.md in the folder
};

/// What one skills folder gave: its skills and the problems met, as texts.
struct SkillsFolder {
  std::vector<Skill> skills;
  std::vector<std::string> problems;
};

/// Reads one skills folder; `yours` marks the person's own.
using SkillsFolderLoader = std::function<SkillsFolder(const std::filesystem::path& folder, bool yours)>;

/// The task's skills: the home folder's "skills" (the person's), then, when
/// `read_project`, ".agents/skills" of each folder from `top` down to
/// `project`; a later skill of a name replaces every earlier one of that name
/// and goes last. Gives the skills and the loader's problems, in folder order.
SkillsFolder skills_load_all(const std::filesystem::path& project, const std::filesystem::path& top,
                             const std::optional<std::filesystem::path>& home, bool read_project,
                             const SkillsFolderLoader& load);

/// The skills whose name is in `names`, and the others, each in the given order.
std::pair<std::vector<Skill>, std::vector<Skill>> skills_split_by_names(const std::vector<Skill>& skills,
                                                                         const std::vector<std::string>& names);

/// The most skills the prompt's list holds; a task with more orders them by use first.
inline constexpr std::size_t kSkillsListed = 30;

/// The skills text: a fixed instruction, then "\n- {name}: {description}" per
/// skill (descriptions cut to 240 characters with "…"), at most 30 lines and
/// about 1,000 tokens, and "\n({n} more aren't listed, for room.)" for the
/// rest; none without skills.
std::optional<std::string> prompt_skills_text(const std::vector<Skill>& skills);
/// One skill's line of that list: "\n- {name}: {description}", the description
/// cut to 240 characters with "…".
std::string prompt_skill_line(std::string_view name, std::string_view description);
/// What a skill's line costs each step: the bytes of "\n- {name}: {description}",
/// the description's white space collapsed and cut to 240 characters with no
/// mark, divided by 3 and rounded up.
std::uint64_t skill_line_tokens(std::string_view name, std::string_view description);

/// The earlier piece and the skills text joined by a blank line, or whichever
/// of them exists; none when neither does.
std::optional<std::string> prompt_skills_section(const std::optional<std::string>& earlier,
                                                 const std::vector<Skill>& skills);

/// A picture's estimate in tokens: its sides rounded to 32-pixel tiles, scaled
/// into 8,192 to 4,194,304 pixels, plus 3 (a side of 0 counts as 1).
std::uint64_t picture_token_estimate(std::uint32_t width, std::uint32_t height);

/// A picture attached to the person's message, as sent.
struct AttachedPicture {
  std::string name;
  std::uint32_t width = 0, height = 0;  // as sent
  bool scaled = false;
  std::uint32_t unscaled_width = 0, unscaled_height = 0;
};

/// "attached {name} as picture {n} ({w}×{h}[, scaled down from {w}×{h}], about {tokens} tokens)".
std::string prompt_attached_note(const AttachedPicture& picture, std::uint64_t number);

/// "picture {number} ({name})" for each entry, in order.
std::vector<std::string> picture_labels(const std::vector<std::pair<std::string, std::uint64_t>>& pictures);

}  // namespace tovrin::agent
