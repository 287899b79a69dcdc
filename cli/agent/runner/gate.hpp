// The gate's decision for one call: the never list, the person's saved
// permission rules, secret-looking files and places, protected files and
// changes to what runs, packages that look like well-known ones, what the
// task's mode allows and whether commands run in a sandbox. The person's notes and what /undo can bring back are not
// consulted: this build keeps neither.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

struct GateDecision {
  enum class Kind { Run, Refuse, Ask, AskSecret, AskAlways };
  Kind kind = Kind::Run;
  std::string text;  // Refuse: the message; the asks: the subject
  std::string risk;  // AskSecret: why it asks; AskAlways: the rule's words
};

struct GateInput {
  TaskMode mode = TaskMode::ask;
  bool sandbox = true;
  bool every_edit = false;  // the person said yes to every edit of the task
  const tools::ToolContext* files = nullptr;
  std::optional<std::string> home;  // the home folder, links resolved
  // The task's rules: the saved ones, with the task's own allows.
  const permissions::PermissionSet* rules = nullptr;
  // The project's commands reach the package sites through the task's proxy.
  bool package_sites = false;
};

/// The two path lists a read or edit query of these paths (as written) has.
permissions::PermissionQuery path_permission_query(permissions::RuleKind kind, const std::vector<std::string>& paths,
                                                   const tools::ToolContext& files);

/// The files an apply_patch input names, in patch order (a move's target after
/// its source); none when it doesn't read as a patch.
std::vector<std::string> patch_file_paths(std::string_view patch);

/// The warning before a package install that would download, through the
/// task's proxy, packages the project doesn't declare whose names look like
/// well-known ones: their sentences, sorted, each once, and where they would
/// come from. None without a sandbox, while the package sites are closed, or
/// when no part of the command is an install the package rules know. Reads the
/// project's files; blocking.
std::optional<std::string> lookalike_packages_note(const GateInput& in, std::string_view command);

/// Decides whether a call runs, is refused, or needs the person's yes. Pure
/// apart from reading the file system for paths and HOME.
GateDecision tool_gate_check(const GateInput& in, std::string_view tool, const nlohmann::json& arguments,
                             std::string_view reason);

}  // namespace tovrin::agent::runner
