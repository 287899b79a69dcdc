// Reading the model's answer to a drafting request: the SKILL.md it wrote,
// kept only as far as the commands it was drawn from bear it out, and the
// skill file text a draft is written as.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/agent/skills/drafts.hpp"
#include "cli/agent/turn/skills_part.hpp"

namespace tovrin::agent {

/// The most lines of steps a draft keeps.
inline constexpr std::size_t kMostDraftLines = 60;

/// Whether two texts are equal once everything but ASCII letters and digits is
/// gone and the letters are lower case.
bool same_words(std::string_view a, std::string_view b);

/// The answer read as a draft: an outer fence taken off, prose lines naming
/// files the commands don't name (and the project doesn't hold) dropped, code
/// blocks kept only when every line is one of the commands, steps renumbered,
/// at most 60 lines; the name and description from the front matter unless
/// missing, placeholders or (for the name) the source keeps its own. Fails
/// with "the draft came back empty" or "the draft names none of the commands it
/// was drawn from". Looks at the project folder's files when one is given.
std::variant<SkillDraftText, std::string> skill_draft_from_commands(
    std::string_view answer, const DraftSource& source, const std::optional<std::filesystem::path>& folder);

/// The SKILL.md text of a draft: the front matter with its name and quoted
/// description, an empty line, the instructions trimmed and a line feed. The
/// name is checked again (a name that makes no skill name becomes "steps") and
/// the description made one line without double quotes, so whatever the model
/// wrote can't add a line of its own to the front matter.
std::string skill_file_text(const SkillDraftText& draft);

/// ".agents/skills/{name}/SKILL.md".
std::string skill_project_path(std::string_view name);

}  // namespace tovrin::agent
