// The drafted SKILL.md read back and trimmed to what its commands bear out.
#include "cli/agent/skills/draft_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "cli/agent/skills/skill.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNamePlaceholder = "lower-case words joined by hyphens";
constexpr std::string_view kDescriptionPlaceholder = "one sentence: what the job is, and when to use this skill";

bool draft_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string words_only(std::string_view s) {
  std::string out;
  for (char c : s)
    if (draft_alnum(c)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::vector<std::string_view> draft_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

// The answer without an outer fence.
std::string_view unfenced(std::string_view answer) {
  std::string_view text = trim_white_space(answer);
  if (!text.starts_with("```")) return text;
  const std::size_t nl = text.find('\n');
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  text = trim_white_space_end(text);
  if (text.ends_with("```")) text.remove_suffix(3);
  return trim_white_space(text);
}

std::string_view word_trimmed(std::string_view w) {
  constexpr std::string_view kEnds = "`'\"()[]{},:;*";
  while (!w.empty() && kEnds.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kEnds.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  while (w.ends_with('.')) w.remove_suffix(1);
  return w;
}

struct DraftReader {
  const DraftSource& source;
  const std::optional<fs::path>& folder;

  bool in_commands_run(std::string_view word) const {
    return std::any_of(source.commands_as_run.begin(), source.commands_as_run.end(),
                       [&](const std::string& c) { return c.find(word) != std::string::npos; });
  }

  bool exists_in_project(std::string_view word) const {
    if (!folder) return false;
    // The word is joined under the folder as written: "/etc/hosts" names the
    // project's etc/hosts, never a file of this machine outside it.
    std::error_code ec;
    return fs::exists(*folder / fs::path(std::string(word)).relative_path(), ec) && !ec;
  }

  bool prose_line_stands(std::string_view line) const {
    for (std::string_view raw : split_white_space(line)) {
      const std::string_view word = word_trimmed(raw);
      if (!looks_like_file_name(word)) continue;
      if (word.find("FILE") != std::string_view::npos || in_commands_run(word) || exists_in_project(word)) continue;
      return false;
    }
    return true;
  }

  bool is_command(std::string_view line) const {
    auto same = [&](const std::string& c) { return trim_white_space(c) == line; };
    return std::any_of(source.commands_as_run.begin(), source.commands_as_run.end(), same) ||
           std::any_of(source.commands.begin(), source.commands.end(), same);
  }

  // A code block stands when every line inside its fences is one of the commands.
  bool block_stands(const std::vector<std::string_view>& block, bool closed) const {
    const std::size_t end = closed ? block.size() - 1 : block.size();
    for (std::size_t i = 1; i < end; ++i) {
      std::string_view line = trim_white_space(block[i]);
      while (line.starts_with("$ ")) line.remove_prefix(2);
      line = trim_white_space(line);
      if (!line.empty() && !is_command(line)) return false;
    }
    return true;
  }
};

bool fence_line(std::string_view line) { return trim_white_space_start(line).starts_with("```"); }

// "N. rest" with only digits before the first ". ": the rest; else none.
std::optional<std::string_view> numbered_rest(std::string_view line) {
  const std::size_t dot = line.find(". ");
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  return line.substr(dot + 2);
}

std::optional<std::string> program_name(std::string_view command) {
  for (std::string_view word : split_white_space(command)) {
    if (word.find('=') != std::string_view::npos) continue;
    const std::size_t slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : std::string(between)) + s;
  return out;
}

}  // namespace

bool same_words(std::string_view a, std::string_view b) { return words_only(a) == words_only(b); }

std::variant<SkillDraftText, std::string> skill_draft_from_commands(std::string_view answer,
                                                                     const DraftSource& source,
                                                                     const std::optional<fs::path>& folder) {
  const std::string_view text = unfenced(answer);
  const NameAndDescription front = front_matter_name_description(text);
  const std::string_view body = trim_white_space(front_matter_split(text));
  const DraftReader reader{source, folder};
  std::vector<std::string_view> kept;
  std::optional<std::vector<std::string_view>> block;
  if (!body.empty()) {
    for (std::string_view line : draft_lines(body)) {
      if (fence_line(line)) {
        if (!block) {
          block.emplace(1, line);
        } else {
          block->push_back(line);
          if (reader.block_stands(*block, true)) kept.insert(kept.end(), block->begin(), block->end());
          block.reset();
        }
      } else if (block) {
        block->push_back(line);
      } else if (reader.prose_line_stands(line)) {
        kept.push_back(line);
      }
    }
    if (block && reader.block_stands(*block, false)) kept.insert(kept.end(), block->begin(), block->end());
  }
  std::vector<std::string> lines;
  std::size_t counter = 1;
  for (std::string_view line : kept) {
    if (const std::optional<std::string_view> rest = numbered_rest(line))
      lines.push_back(fmt::format("{}. {}", counter++, *rest));
    else
      lines.emplace_back(line);
  }
  const std::string steps(trim_white_space(joined(lines, "\n")));
  if (steps.empty()) return std::string("the draft came back empty");
  bool named = false;
  for (const std::string& c : source.commands_as_run)
    if (const std::optional<std::string> program = program_name(c); program && steps.find(*program) != std::string::npos)
      named = true;
  if (!named) return std::string("the draft names none of the commands it was drawn from");
  SkillDraftText draft;
  std::vector<std::string_view> step_lines = draft_lines(steps);
  if (step_lines.size() > kMostDraftLines) {
    draft.lines_left_out = step_lines.size() - kMostDraftLines;
    step_lines.resize(kMostDraftLines);
  }
  for (std::string_view l : step_lines) draft.instructions += (draft.instructions.empty() ? "" : "\n") + std::string(l);
  std::string description = front.description ? collapse_white_space(*front.description) : std::string();
  if (description.empty() || same_words(description, kDescriptionPlaceholder))
    description = fmt::format("How tasks here passed their tests: {}.", joined(source.commands, ", then "));
  draft.description = description_one_line(description);
  std::optional<std::string> name;
  if (front.name && !source.named && !same_words(*front.name, kNamePlaceholder)) name = skill_name_slug(*front.name);
  draft.name = name.value_or(source.name);
  return draft;
}

std::string skill_file_text(const SkillDraftText& draft) {
  return fmt::format("---\nname: {}\ndescription: \"{}\"\n---\n\n{}\n", skill_name_slug(draft.name).value_or("steps"),
                     description_one_line(draft.description), trim_white_space(draft.instructions));
}

std::string skill_project_path(std::string_view name) { return fmt::format(".agents/skills/{}/SKILL.md", name); }

}  // namespace tovrin::agent
