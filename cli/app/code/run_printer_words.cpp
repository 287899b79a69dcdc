#include "cli/app/code/run_printer_words.hpp"

#include <algorithm>

#include <fmt/format.h>


namespace tovrin::app {
namespace {

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return count_with_noun(n, one, many);
}

std::string join_phrases(const std::vector<std::string>& phrases) {
  if (phrases.empty()) return {};
  if (phrases.size() == 1) return phrases[0];
  std::string head;
  for (std::size_t i = 0; i + 1 < phrases.size(); ++i) {
    if (i) head += ", ";
    head += phrases[i];
  }
  return head + " and " + phrases.back();
}

}  // namespace

std::string_view computer_kind_words(std::string_view kind) {
  if (kind == "birch") return "a Mac";
  if (kind == "pine") return "an NVIDIA computer";
  if (kind == "oak") return "another computer";
  return "a computer";
}

std::string count_with_noun(std::uint64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

std::string files_changed_words(std::uint64_t count) {
  if (count == 0) return "no files changed";
  return counted(count, "file changed", "files changed");
}

std::string same_way_words(std::uint32_t count) {
  if (count <= 1) return "the first time";
  return fmt::format("the same way {} times in a row", count);
}

std::string task_summary_line(std::string_view outcome_words, std::uint32_t steps, std::string_view cost,
                              std::uint64_t files) {
  return fmt::format("{} \u00b7 {} \u00b7 {} \u00b7 {}", outcome_words, count_with_noun(steps, "step", "steps"), cost,
                     files_changed_words(files));
}

std::string exit_code_text(std::optional<std::int32_t> code) {
  return code ? std::to_string(*code) : std::string("none");
}

std::string run_file_change_text(const agent::RunFile& file) {
  return fmt::format("{} changed: {}", file.path, file.runs);
}

std::string trust_pins_summary(const std::vector<agent::TrustItem>& items) {
  std::vector<std::string> phrases;
  std::string rules;
  std::uint64_t imports = 0, skills = 0, helpers = 0, checks = 0, scripts = 0;
  bool hooks = false, mcp = false;
  const std::string* last_skill = nullptr;
  std::vector<std::string> plugins;
  for (const auto& item : items) {
    if (item.kind == "rules") {
      if (!rules.empty()) rules += ", ";
      rules += item.path;
    } else if (item.kind == "import") {
      ++imports;
    } else if (item.kind == "skill") {
      const std::string& name = item.skill ? *item.skill : item.path;
      if (!last_skill || *last_skill != name) ++skills;
      last_skill = &name;
    } else if (item.kind == "helper") {
      ++helpers;
    } else if (item.kind == "check") {
      ++checks;
    } else if (item.kind == "hooks") {
      hooks = true;
    } else if (item.kind == "mcp") {
      mcp = true;
    } else if (item.kind == "script") {
      ++scripts;
    } else if (item.kind == "plugin") {
      const std::string name = item.plugin ? *item.plugin : item.path;
      if (std::find(plugins.begin(), plugins.end(), name) == plugins.end()) plugins.push_back(name);
    }
  }
  if (!rules.empty()) phrases.push_back(rules);
  if (imports) phrases.push_back(counted(imports, "file from outside the project", "files from outside the project"));
  if (skills) phrases.push_back(counted(skills, "skill", "skills"));
  if (helpers) phrases.push_back(counted(helpers, "helper kind", "helper kinds"));
  if (checks) phrases.push_back(counted(checks, "check for /review", "checks for /review"));
  if (hooks) phrases.push_back("its hooks");
  if (mcp) phrases.push_back("its MCP servers");
  if (scripts) phrases.push_back(counted(scripts, "script they run", "scripts they run"));
  if (plugins.size() == 1) phrases.push_back("the plugin " + plugins.front());
  else if (!plugins.empty()) {
    std::string names;
    for (const std::string& n : plugins) names += (names.empty() ? "" : ", ") + n;
    phrases.push_back("the plugins " + names);
  }
  return join_phrases(phrases);
}

}  // namespace tovrin::app
