// Names and small texts of skill drafts: a skill name made from any text or
// from commands, a description fit for one front-matter line, and the check
// of a draft file the person may have changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::agent {

/// Lower-case ASCII words and digits joined by single hyphens, at most 40
/// characters (cut at a hyphen when one falls within them); none when nothing
/// is left.
std::optional<std::string> skill_name_slug(std::string_view text);

/// A skill name from command lines: per line its program, or the program and
/// its plain second word, or the file or module it runs; each piece once,
/// joined by hyphens; "steps" when nothing is left.
std::string growing_skill_name(const std::vector<std::string>& commands);

/// White space collapsed, double quotes made single, at most 240 characters
/// (239 and "…" when longer).
std::string description_one_line(std::string_view text);

/// A draft file read back: its name, description and instructions.
struct SkillDraftText {
  std::string name;
  std::string description;
  std::string instructions;
  std::size_t lines_left_out = 0;  // lines cut past the 60 a draft keeps
};
/// The draft file's text checked: a description, a name that makes a skill
/// name, and instructions after the front matter; else the words for the person.
std::variant<SkillDraftText, std::string> skill_draft_check(std::string_view text);

}  // namespace tovrin::agent
