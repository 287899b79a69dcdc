// The gate's decision for one call, as far as this build goes: the never list,
// secret-looking files and places, what the task's mode allows and whether
// commands run in a sandbox. Saved permission rules, the person's notes and
// what /undo can bring back are not consulted yet: none of them exist here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

struct GateDecision {
  enum class Kind { Run, Refuse, Ask, AskSecret };
  Kind kind = Kind::Run;
  std::string text;  // Refuse: the message; Ask and AskSecret: the subject
  std::string risk;  // AskSecret only
};

struct GateInput {
  TaskMode mode = TaskMode::ask;
  bool sandbox = true;
  bool every_edit = false;  // the person said yes to every edit of the task
  const tools::ToolContext* files = nullptr;
  std::optional<std::string> home;  // the home folder, links resolved
};

/// Decides whether a call runs, is refused, or needs the person's yes. Pure
/// apart from reading the file system for paths and HOME.
GateDecision tool_gate_check(const GateInput& in, std::string_view tool, const nlohmann::json& arguments,
                             std::string_view reason);

}  // namespace tovrin::agent::runner
