// The skills check over the task's skills and the project's use record.
#include "cli/agent/skills/check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/skills/poison.hpp"
#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDescriptionShown = 240;
constexpr std::size_t kMostLines = 500;
constexpr std::int64_t kUsedWithinDays = 29;

void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// How many of the skills the model's list holds: the lines of the prompt's
// skills section that begin with "- " and start a skill's own line, in the
// list's order. A description written over several lines may hold a line of
// its own that begins "- ", which is no skill.
std::size_t skills_listed(const std::vector<Skill>& skills) {
  const std::optional<std::string> text = prompt_skills_text(skills);
  if (!text) return 0;
  std::size_t listed = 0;
  for (std::string_view line : text_lines_without_cr(*text))
    if (listed < skills.size() && line.starts_with("- " + skills[listed].name + ": ")) ++listed;
  return listed;
}

std::size_t line_count(std::string_view text) {
  std::size_t n = count_byte(text, '\n');
  if (!text.empty() && !text.ends_with('\n')) ++n;
  return n;
}

void link_findings(const Skill& skill, std::string_view text, std::vector<std::string>& out) {
  for (std::size_t at = text.find("]("); at != std::string_view::npos; at = text.find("](", at)) {
    const std::size_t close = text.find(')', at + 2);
    if (close == std::string_view::npos) return;
    const std::string_view target = text.substr(at + 2, close - at - 2);
    at = close;
    const std::vector<std::string_view> words = split_white_space(target);
    if (words.empty()) continue;
    std::string_view word = words.front();
    word = word.substr(0, word.find('#'));
    if (word.empty() || word.find("://") != std::string_view::npos || word.starts_with("mailto:")) continue;
    std::string_view path = word;
    if (word.starts_with("skill:")) {
      const std::size_t slash = word.find('/');
      if (slash == std::string_view::npos || slash + 1 == word.size()) continue;
      path = word.substr(slash + 1);
    }
    switch (skill_link_in_folder(skill.folder, path)) {
      case LinkPlace::missing: push_unique(out, fmt::format("links to {}, which isn't in its folder", path)); break;
      case LinkPlace::outside:
        push_unique(out, fmt::format("links to {}, outside its folder, which tovrin code doesn't read", path));
        break;
      case LinkPlace::inside: break;
    }
  }
}

void name_findings(const Skill& skill, std::string_view text, const std::vector<std::string>& names,
                   std::vector<std::string>& out) {
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '"' || c == '(' || c == ')' || c == '`') c = ' ';
  for (std::string_view word : split_white_space(spaced)) {
    if (word.size() <= 5 || !word.starts_with("skill:")) continue;
    while (!word.empty() && (word.back() == ':' || word.back() == ';' || word.back() == ',' || word.back() == '.'))
      word.remove_suffix(1);
    std::string_view rest = word.size() > 6 ? word.substr(6) : std::string_view();
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || std::all_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      push_unique(out, fmt::format("names skill:{}, which isn't a skill here", name));
      continue;
    }
    if (name == skill.name && !path.empty() && skill_link_in_folder(skill.folder, path) == LinkPlace::missing)
      push_unique(out, fmt::format("names skill:{}/{}, which isn't in its folder", name, path));
  }
}

std::optional<std::string> use_line(const SkillsUse& record, const Skill& skill, std::int64_t now_ms) {
  const std::optional<SkillLifeSummary> s = skill_life_summary(record, skill.name, now_ms);
  if (!s) return std::string("not used yet");
  if (s->used) {
    if (s->days_since_use > kUsedWithinDays) return fmt::format("not used for {} days", s->days_since_use);
    return std::nullopt;
  }
  const std::string when = s->days_since_seen == 0   ? std::string("today")
                           : s->days_since_seen == 1 ? std::string("yesterday")
                                                     : fmt::format("{} days ago", s->days_since_seen);
  return "not used since tovrin code first listed it here, " + when;
}

}  // namespace

std::string skill_place_words(const Skill& skill) { return tools::whose_word(skill.plugin, skill.yours); }

LinkPlace skill_link_in_folder(const fs::path& folder, std::string_view path) {
  fs::path built = folder;
  for (const fs::path& part : fs::path(path)) {
    if (part == ".") continue;
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return LinkPlace::outside;
    if (part.empty()) continue;
    built /= part;
  }
  std::error_code ec;
  const fs::path top = fs::canonical(folder, ec);
  if (ec) return LinkPlace::missing;
  const fs::path real = fs::canonical(built, ec);
  if (ec) return LinkPlace::missing;
  auto t = top.begin();
  auto r = real.begin();
  for (; t != top.end(); ++t, ++r)
    if (r == real.end() || *t != *r) return LinkPlace::outside;
  return LinkPlace::inside;
}

std::vector<std::string> skills_check(const std::vector<Skill>& skills, const std::vector<Skill>& set_aside,
                                      const SkillsUse& record, std::int64_t now_ms) {
  std::vector<std::string> names;
  for (const Skill& s : skills) names.push_back(s.name);
  for (const Skill& s : set_aside) names.push_back(s.name);
  std::vector<std::string> lines;
  for (const Skill& skill : skills) {
    const std::string header = fmt::format("{} ({})", skill.name, skill_place_words(skill));
    if (std::optional<std::string> use = use_line(record, skill, now_ms)) lines.push_back(header + ": " + *use);
    std::vector<std::string> findings;
    if (const std::size_t chars = tools::char_count(skill.description); chars > kDescriptionShown)
      findings.push_back(fmt::format(
          "its description is {} characters, and the list shows 240: say when it fits in fewer words", chars));
    if (const Result<std::string> text = skill_file_read(skill_file_of(skill))) {
      const std::string& whole = *text;
      if (const std::size_t n = line_count(whole); n > kMostLines)
        findings.push_back(
            fmt::format("its SKILL.md is {} lines: keep one under 500, and the rest in files it names", n));
      if (const std::size_t chars = tools::char_count(trim_white_space(front_matter_split(whole))); chars > kSkillRunChars)
        findings.push_back(fmt::format(
            "its instructions are {} characters, and /{} sends 12,000: the rest is read only as skill:{}",
            digits_with_commas(chars), skill.name, skill.name));
      std::vector<std::string> found;
      link_findings(skill, whole, found);
      name_findings(skill, whole, names, found);
      findings.insert(findings.end(), found.begin(), found.end());
      // A skill's text is the model's instructions: what the poisoning check
      // refuses in a draft deserves a look in a skill already here.
      if (std::optional<std::string> poison = skill_poison_check(whole)) findings.push_back(std::move(*poison));
    }
    for (const std::string& f : findings) lines.push_back(header + ": " + f);
  }
  for (const Skill& skill : set_aside)
    lines.push_back(fmt::format("{} ({}): set aside, so it isn't listed; /skills restore {} brings it back", skill.name,
                                skill_place_words(skill), skill.name));
  if (const std::size_t listed = skills_listed(skills); listed < skills.size())
    lines.push_back(fmt::format("{} skills, and the list holds {}: {} aren't listed, for space; those nothing uses "
                                "could go",
                                skills.size(), listed, skills.size() - listed));
  if (lines.empty()) lines.emplace_back("nothing to look at: every skill here is used, short enough, and its links work");
  return lines;
}

}  // namespace tovrin::agent
