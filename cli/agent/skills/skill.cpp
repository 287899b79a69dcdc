// Skill files: front matter, a skills folder's loading and a run's text.
#include "cli/agent/skills/skill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/trust/gather.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSkillTextCap = 1024 * 1024;
constexpr std::size_t kNameBytes = 64;

bool blank_or_indented(std::string_view line) {
  return line.starts_with(' ') || line.starts_with('\t') || trim_white_space(line).empty();
}

std::string join_with(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += between;
    out += parts[i];
  }
  return out;
}

std::string os_words(const Error& error) {
  if (const int e = error.os_errno()) return std::strerror(e);
  return error.text();
}

}  // namespace

fs::path skill_file_of(const Skill& skill) { return skill.file ? *skill.file : skill.folder / "SKILL.md"; }

std::optional<std::string> front_matter_value(const std::vector<std::string_view>& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.starts_with(key)) continue;
    // Any white space may stand between the key and its colon.
    const std::string_view rest = trim_white_space_start(line.substr(key.size()));
    if (!rest.starts_with(':')) continue;
    const std::string value(trim_white_space(rest.substr(1)));
    std::vector<std::string> more;
    for (std::size_t j = i + 1; j < lines.size() && blank_or_indented(lines[j]); ++j)
      more.emplace_back(trim_white_space(lines[j]));
    std::string text;
    if (one_of(value, {"|", "|-", "|+"})) {
      text = join_with(more, "\n");
    } else if (value.empty() || one_of(value, {">", ">-", ">+"})) {
      text = join_with(more, " ");
    } else {
      more.insert(more.begin(), value);
      text = join_with(more, " ");
    }
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.size() >= 2 && (trimmed.front() == '\'' || trimmed.front() == '"') && trimmed.back() == trimmed.front())
      trimmed = trim_white_space(trimmed.substr(1, trimmed.size() - 2));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

NameAndDescription front_matter_name_description(std::string_view text) {
  const std::vector<std::string_view> lines = front_matter_lines(text);
  if (lines.empty()) return {};
  return NameAndDescription{front_matter_value(lines, "name"), front_matter_value(lines, "description")};
}

bool skill_name_usable(std::string_view name) {
  if (name.empty() || name.size() > kNameBytes) return false;
  for (std::string_view word : split_white_space(name))
    if (word.size() != name.size()) return false;
  // A name is typed after "/" and shown: a control character or broken UTF-8
  // in it could do neither.
  if (!is_valid_utf8(name) || has_control_characters(name)) return false;
  return name.find_first_of("/: \t") == std::string_view::npos;
}

void skill_drop_named(std::vector<Skill>& skills, std::string_view name) {
  std::erase_if(skills, [&](const Skill& s) { return s.name == name; });
}

Result<std::string> skill_file_read(const fs::path& file) {
  Result<std::string> text = files::read_file(file, kSkillTextCap);
  if (text && !is_valid_utf8(*text)) return std::unexpected(Error::from_errno(EILSEQ));
  return text;
}

SkillsFolder skills_load_folder(const fs::path& folder, bool yours, const std::optional<std::string>& plugin) {
  SkillsFolder out;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    // A project's skill folder that is a link is left out, as the trust screen leaves it out: its
    // files could never be pinned, so nothing of it would have had the person's yes.
    if (!yours && it->is_symlink(kind)) continue;
    if (it->is_directory(kind) && fs::is_regular_file(it->path() / "SKILL.md", kind)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  for (const fs::path& entry : found) {
    const std::string own = outside_line(entry.filename().native());
    const Result<std::string> text = skill_file_read(entry / "SKILL.md");
    if (!text) {
      out.problems.push_back(fmt::format("{}/SKILL.md couldn't be read: {}", own, os_words(text.error())));
      continue;
    }
    const NameAndDescription read = front_matter_name_description(*text);
    std::string name = read.name && skill_name_usable(*read.name) ? std::string(*read.name) : own;
    // A plugin's skill goes by "PLUGIN:NAME", in its notes as well.
    if (plugin) name = fmt::format("{}:{}", *plugin, name);
    const std::string description = read.description ? collapse_white_space(outside_line(*read.description)) : "";
    if (description.empty()) {
      out.problems.push_back(fmt::format(
          "the skill {} has no description in its SKILL.md, so tovrin code can't tell when it fits", name));
      continue;
    }
    skill_drop_named(out.skills, name);
    out.skills.push_back(Skill{std::move(name), description, entry, yours, std::nullopt, std::nullopt});
  }
  return out;
}

std::vector<std::pair<std::string, fs::path>> project_skill_folders(const fs::path& top, const fs::path& folder) {
  // The project's own folders only: the person's skills need no yes.
  const SkillsFolder found = skills_load_all(folder, top, std::nullopt, true, [](const fs::path& f, bool yours) {
    return skills_load_folder(f, yours);
  });
  std::vector<std::pair<std::string, fs::path>> out;
  for (const Skill& skill : found.skills) out.emplace_back(skill.name, skill.folder);
  return out;
}

Result<std::string> skill_text_for_prompt(const Skill& skill, std::string_view arguments) {
  const Result<std::string> read = skill_file_read(skill_file_of(skill));
  if (!read)
    return fail(fmt::format("the skill {}'s instructions couldn't be read: {}", skill.name, os_words(read.error())));
  const std::string body(trim_white_space(front_matter_split(*read)));
  const std::string_view args = trim_white_space(arguments);
  std::string text;
  if (body.find("$ARGUMENTS") != std::string::npos) {
    std::size_t at = 0;
    for (std::size_t hit; (hit = body.find("$ARGUMENTS", at)) != std::string::npos; at = hit + 10) {
      text.append(body, at, hit - at);
      text += args;
    }
    text.append(body, at);
  } else if (!args.empty()) {
    text = fmt::format("{}\n\nARGUMENTS: {}", body, args);
  } else {
    text = body;
  }
  if (tools::char_count(text) > kSkillRunChars)
    text = first_chars(text, kSkillRunChars) +
           fmt::format("\n(cut here, for space: read skill:{} for the rest)", skill.name);
  return text;
}

}  // namespace tovrin::agent
