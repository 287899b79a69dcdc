// The saved rules and the files that make something run, for edit, write and
// apply_patch: a deny refuses; a protected file, or a change to what a package
// manager or git runs, asks every time in every mode but plan; an ask rule asks
// every time; an allow lets it go ahead in ask mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/runner/gate.hpp"

namespace tovrin::agent::runner {

/// The check's say for one call, or none (the mode decides). `mode` is the
/// task's mode after go without a sandbox became ask. Reads the files the call
/// would change; blocking.
std::optional<GateDecision> edit_call_permission(const GateInput& in, std::string_view tool,
                                                 const nlohmann::json& arguments, TaskMode mode);

/// A call's path in the project, read whole as text; none when it doesn't
/// resolve or can't be read.
/// The paths an edit, write or apply_patch call changes, as written: the patch's
/// files for apply_patch, else the "path" argument when it is a string.
std::vector<std::string> change_call_paths(std::string_view tool, const nlohmann::json& args);

std::optional<std::string> read_project_file_text(const tools::ToolContext& files, std::string_view path);

}  // namespace tovrin::agent::runner
