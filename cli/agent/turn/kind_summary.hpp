// One helper kind as the task's catalogue of its extras carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::agent {

/// A helper kind summed up for whoever lists the task's extras: its own words,
/// where it comes from, what its file sets, and what it may do.
struct AgentKindSummary {
  std::string name;
  std::string description;
  std::string source_words;  // "yours", "this project's" or "the plugin P's"
  std::vector<std::string> tools;
  std::string instructions;
  std::vector<std::string> other_lines;  // front-matter lines kept but not acted on
  std::optional<std::string> model;
  std::optional<std::string> mode_words;  // "plan mode", "asks first", or none when not given
  std::optional<std::uint32_t> max_turns;
  bool changes_files = false;
  bool runs_commands = false;
  bool operator==(const AgentKindSummary&) const = default;
};

}  // namespace tovrin::agent
