// A skill a task can use: its record, the front matter of its SKILL.md, the
// loading of a skills folder and the text a run of the skill hands the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"  // collapse_white_space, which the skills' callers use
#include "cli/agent/tools/front_matter.hpp"
#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent {

/// The file that holds a skill's text: `file`, else `folder`/SKILL.md.
std::filesystem::path skill_file_of(const Skill& skill);

/// A skill's file read as text: at most 1 MiB, and UTF-8 (bytes that aren't
/// are a reading that failed, EILSEQ). The loading, a run and the skills check
/// all read it so. Blocking.
Result<std::string> skill_file_read(const std::filesystem::path& file);

/// The front matter of a Markdown text is read by the tools' reader: its lines
/// between a first "---" line and the next (to the end when never closed) and
/// the body after a closed one.
using tools::front_matter_lines;
using tools::front_matter_split;

/// The value of `key` among front-matter lines: the first line that begins
/// with the key and, after white space, a colon decides; indented and blank
/// lines after it continue it ("|" joins them with line feeds, ">" or an empty
/// value with spaces, any other value joins them after it with spaces); one
/// pair of matching outer quotes goes. None when missing or empty.
std::optional<std::string> front_matter_value(const std::vector<std::string_view>& lines, std::string_view key);

/// "name" and "description" of a Markdown text's front matter; both none
/// without one.
struct NameAndDescription {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
NameAndDescription front_matter_name_description(std::string_view text);

/// The skills of one folder: each folder in it that holds a regular SKILL.md,
/// in path order. Its name is the front matter's when that has one of at most
/// 64 bytes without a space, "/" or ":", else the folder's; a skill without a
/// description is left out with a problem; a later one of a name replaces an
/// earlier one. `yours` marks the person's own; of a project's folder, a skill
/// folder that is a symbolic link is left out. With `plugin`, every name (in
/// the problems too) is "PLUGIN:NAME". Blocking; never fails.
SkillsFolder skills_load_folder(const std::filesystem::path& folder, bool yours,
                                const std::optional<std::string>& plugin = std::nullopt);

/// The most characters of a skill's instructions a run sends to the model.
inline constexpr std::size_t kSkillRunChars = 12'000;

/// The text handed to the model when the person runs the skill with
/// `arguments`: the body after the front matter with "$ARGUMENTS" filled in,
/// or the arguments after it, cut to 12,000 characters with a note. Fails with
/// "the skill {name}'s instructions couldn't be read: {error}". Blocking.
Result<std::string> skill_text_for_prompt(const Skill& skill, std::string_view arguments);

/// Removes every skill named `name` (byte for byte); the others keep their order.
void skill_drop_named(std::vector<Skill>& skills, std::string_view name);

/// Whether a text is a name a skill can have as the person types it after "/":
/// 1 to 64 bytes, no white space, "/" or ":".
bool skill_name_usable(std::string_view name);

}  // namespace tovrin::agent
