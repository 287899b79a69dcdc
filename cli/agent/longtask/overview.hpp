// The project's overview: what the project has written down for agents (rules
// files, decision records, skills), each skill's life, the state of the memory
// notes and the tasks kept for the folder, one line a section.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// One section of the overview: its heading and one line of text.
struct OverviewSection {
  std::string heading;
  std::string text;
  bool operator==(const OverviewSection&) const = default;
};

/// "RULES", one "SKILL" section for each row of the skills view, "MEMORY" and
/// "TASKS", from the task's project folder, its notes store, the skills view
/// and the task records of the folder (the task's records folder). Changes
/// nothing. Blocking (it reads files and folders).
std::vector<OverviewSection> project_overview(const TurnState& state, const LineSealing* sealing);

/// The overview as text for the model: one line a section, "HEADING: text".
std::string overview_text(const std::vector<OverviewSection>& sections);

}  // namespace tovrin::agent
