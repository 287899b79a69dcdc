// Skill names, descriptions and the check of a draft file.
#include "cli/agent/skills/drafts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "cli/agent/skills/skill.hpp"

namespace tovrin::agent {
namespace {

constexpr std::size_t kMostNameChars = 40;
constexpr std::size_t kMostDescriptionChars = 240;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_hyphens(std::string_view s) {
  while (s.starts_with('-')) s.remove_prefix(1);
  while (s.ends_with('-')) s.remove_suffix(1);
  return s;
}

std::string_view last_component(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

std::optional<std::string> skill_name_slug(std::string_view text) {
  std::string out;
  for (char c : trim_white_space(text)) {
    if (ascii_alpha(c) || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!out.ends_with('-')) {
      out += '-';
    }
  }
  std::string_view name = trim_hyphens(out);
  if (name.size() > kMostNameChars) {
    name = name.substr(0, kMostNameChars);
    if (const std::size_t hyphen = name.rfind('-'); hyphen != std::string_view::npos) name = name.substr(0, hyphen);
    name = trim_hyphens(name);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string growing_skill_name(const std::vector<std::string>& commands) {
  std::vector<std::string> pieces;
  for (const std::string& line : commands) {
    const std::vector<std::string_view> words = split_white_space(line);
    if (words.empty()) continue;
    const std::string program(last_component(words[0]));
    std::string piece = program;
    if (words.size() >= 2 && words[1] != "FILE") {
      if (words[1] == "-m" && words.size() >= 3) {
        piece = std::string(words[2]);
      } else if (looks_like_file_name(words[1])) {
        const std::string_view file = last_component(words[1]);
        piece = std::string(file.substr(0, file.find('.')));
      } else if (std::all_of(words[1].begin(), words[1].end(), ascii_alpha)) {
        piece = program + "-" + std::string(words[1]);
      }
    }
    if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(std::move(piece));
  }
  std::string joined;
  for (const std::string& p : pieces) joined += (joined.empty() ? "" : "-") + p;
  return skill_name_slug(joined).value_or("steps");
}

std::string description_one_line(std::string_view text) {
  std::string line = collapse_white_space(text);
  std::replace(line.begin(), line.end(), '"', '\'');
  if (tools::char_count(line) > kMostDescriptionChars) line = first_chars(line, kMostDescriptionChars - 1) + "…";
  return line;
}

std::variant<SkillDraftText, std::string> skill_draft_check(std::string_view text) {
  const NameAndDescription read = front_matter_name_description(text);
  if (!read.description || collapse_white_space(*read.description).empty())
    return std::string("the draft's file has no front matter with its description: put it back, or drop the draft");
  const std::optional<std::string> name = read.name ? skill_name_slug(*read.name) : std::nullopt;
  if (!name) return std::string("the draft's file has no name in its front matter: put one back, or drop the draft");
  // A front matter with no closing line runs to the text's end: nothing comes after it.
  const std::string instructions =
      tools::front_matter_closed(text) ? std::string(trim_white_space(front_matter_split(text))) : std::string();
  if (instructions.empty()) return std::string("the draft's file has no instructions after its front matter");
  return SkillDraftText{*name, description_one_line(*read.description), instructions};
}

SkillDraftText generated_files_skill(std::string_view generator, const std::vector<std::string>& files,
                                    const std::vector<std::string>& sources,
                                    const std::optional<std::string>& test_command) {
  std::string gen = collapse_white_space(generator);
  std::replace(gen.begin(), gen.end(), '"', '\'');
  if (tools::char_count(gen) > 120) gen = first_chars(gen, 120);
  const std::string listed = list_in_words(files), from = list_in_words(sources);
  const bool one = files.size() == 1;
  const std::string_view is = one ? "is" : "are", them = one ? "it" : "them", they = one ? "it" : "they";
  std::string stem;
  if (!files.empty()) {
    std::string_view base = files.front();
    if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    stem = std::string(base);
  }
  SkillDraftText draft;
  draft.name = skill_name_slug(stem + "-is-generated").value_or("generated-files");
  const std::string change = sources.empty() ? std::string() : fmt::format(": change {} and run it", from);
  draft.description =
      description_one_line(fmt::format("{} {} generated by `{}`{}; never edit {} by hand.", listed, is, gen, change, them));
  const std::string change_step =
      sources.empty() ? std::string("Change what the generator reads.") : fmt::format("Change the source: {}.", from);
  const std::string test_step =
      test_command ? fmt::format("Run the tests: `{}`.", *test_command) : std::string("Run the tests.");
  draft.instructions = fmt::format(
      "# {} {} generated\n\n`{}` writes {}. To change what {} hold:\n\n1. {}\n2. Run `{}`.\n3. {}\n\nEdits made to {} by "
      "hand are lost the next time `{}` runs.",
      listed, is, gen, listed, they, change_step, gen, test_step, listed, gen);
  return draft;
}

}  // namespace tovrin::agent
