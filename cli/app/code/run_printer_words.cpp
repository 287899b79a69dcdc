#include "cli/app/code/run_printer_words.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/plugins/run.hpp"
#include "cli/agent/trust/gather.hpp"

namespace tovrin::app {

std::string same_way_words(std::uint32_t count) {
  if (count <= 1) return "the first time";
  return fmt::format("the same way {} times in a row", count);
}

std::string run_finish_line(std::string_view outcome_words, std::uint32_t steps, std::string_view spent_text,
                            std::uint64_t files) {
  return fmt::format("{} \u00b7 {} \u00b7 {} \u00b7 {}", outcome_words, count_words(steps, "step", "steps"), spent_text,
                     files_changed_words(files));
}

std::string exit_code_text(std::optional<std::int32_t> code) {
  return code ? std::to_string(*code) : std::string("none");
}

std::string run_file_change_text(const agent::RunFileEntry& file) {
  return fmt::format("{} changed: {}", file.path, file.runs);
}

std::string trust_waiting_words(const std::vector<agent::TrustItem>& items) {
  std::vector<agent::TrustEntry> entries;
  std::vector<std::string> plugins;
  for (const auto& item : items) {
    // A plugin keeps a yes of its own: it is named after what the files hold.
    if (item.kind == "plugin") {
      std::string name = item.plugin ? *item.plugin : item.path;
      if (std::find(plugins.begin(), plugins.end(), name) == plugins.end()) plugins.push_back(std::move(name));
      continue;
    }
    const std::optional<agent::TrustKind> kind = agent::trust_kind_from_word(item.kind);
    if (!kind) continue;
    agent::TrustEntry entry;
    entry.kind = *kind;
    entry.path = item.path;
    entry.skill = item.skill;
    entries.push_back(std::move(entry));
  }
  const std::string summary = agent::trust_pins_summary(entries);
  const std::string named = agent::plugins::plugin_names_words(plugins);
  if (named.empty()) return summary;
  if (summary.empty()) return named;
  return fmt::format("{}, and {}", summary, named);
}

}  // namespace tovrin::app
