// The project's overview, read from the folder, the notes and the records.
#include "cli/agent/longtask/overview.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/lines.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

std::string ov_count(std::size_t n, std::string_view one, std::string_view more) {
  return fmt::format("{} {}", n, n == 1 ? one : more);
}

std::size_t ov_entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::string ov_rules(const fs::path& folder) {
  std::vector<std::string> items;
  for (const char* name : {"AGENTS.md", "TOVRIN.md"})
    if (std::optional<std::string> lines = notes_file_lines(folder, name)) items.push_back(std::move(*lines));
  const std::size_t decisions =
      count_numbered_entries(folder, "docs/decisions") + count_numbered_entries(folder, "docs/adr");
  if (decisions > 0) items.push_back(ov_count(decisions, "decision record", "decision records"));
  if (const std::size_t skills = ov_entries(folder / ".agents" / "skills"); skills > 0)
    items.push_back(ov_count(skills, "skill", "skills"));
  if (items.empty()) return "nothing written down yet; /init drafts AGENTS.md";
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " \u00b7 ") + item;
  return out;
}

std::string ov_memory(const TurnState& state) {
  if (!state.memory_notes) return "memory is off: tovrin code --memory keeps memories between tasks";
  std::size_t counts[5] = {0, 0, 0, 0, 0};  // by state: proposed, sapwood, heartwood, deadwood, dormant
  for (const memory::Note& n : state.memory_notes->saved.notes)
    if (!n.replaced_ms) ++counts[static_cast<std::size_t>(n.state)];
  return fmt::format("{} confirmed \u00b7 {} new \u00b7 {} waiting for you \u00b7 {} unused \u00b7 {} retired", counts[2],
                     counts[1], counts[0], counts[4], counts[3]);
}

std::string ov_tasks(const TurnState& state, const LineSealing* sealing) {
  std::vector<KeptTask> tasks;
  if (state.options.records_folder) tasks = folder_entries_sorted(*state.options.records_folder, state.folder, sealing);
  if (tasks.empty()) return "no tasks here yet";
  std::string names;
  for (std::size_t i = 0; i < tasks.size() && i < 3; ++i) names += (i ? ", " : "") + outside_line(tasks[i].name);
  const std::string tail = tasks.size() > 3 ? fmt::format(" and {} more", tasks.size() - 3) : std::string();
  const std::string count = tasks.size() == 1 ? std::string("1 task") : fmt::format("{} tasks", tasks.size());
  return fmt::format("{}: {}{}; /resume N, or a name, goes back to one", count, names, tail);
}

}  // namespace

std::vector<OverviewSection> project_overview(const TurnState& state, const LineSealing* sealing) {
  std::vector<OverviewSection> out;
  out.push_back({"RULES", ov_rules(state.folder)});
  for (const SkillRow& row : turn_skills_view(state)) out.push_back({"SKILL", outside_line(skill_life_line(row))});
  out.push_back({"MEMORY", ov_memory(state)});
  out.push_back({"TASKS", ov_tasks(state, sealing)});
  return out;
}

std::string overview_text(const std::vector<OverviewSection>& sections) {
  std::string out;
  for (const OverviewSection& s : sections) out += s.heading + ": " + s.text + "\n";
  return out;
}

}  // namespace tovrin::agent
