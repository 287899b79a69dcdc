// What the tool-call runner reads of a call's arguments: whether a call only
// looks or may change files, a command's time limit, and whether it asks to run
// outside.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/agent/runner/mcp_marks.hpp"
#include "cli/agent/tools/arguments.hpp"

namespace tovrin::agent::runner {

// The check of a call's arguments is the tools' own, shared with a helper's calls.
using tools::check_tool_arguments;
using tools::mcp_arguments_repair;

/// A read, a search, or an mcp call without "tool" (a listing of a server's tools).
bool call_only_looks(std::string_view tool, const nlohmann::json& arguments);

/// Whether the call may change files: edit, write and apply_patch always, a run
/// whose command the never list does not class as only reading, an mcp call of
/// a tool that its server (in `mcp`, when known) doesn't mark read-only.
bool call_may_change_files(std::string_view tool, const nlohmann::json& arguments, const McpClientSet* mcp = nullptr);

/// True exactly for a run whose `outside` is JSON true and that names nothing to stop.
bool run_call_wants_outside(std::string_view tool, const nlohmann::json& arguments);

/// True when `background` is JSON true and the call names nothing to stop.
bool background_call_wanted(const nlohmann::json& arguments);

/// A string member, or the empty text when it is missing or of another type.
std::string string_argument(const nlohmann::json& arguments, std::string_view key);
/// The "path" argument when it is a string, else empty.
std::string path_argument_text(const nlohmann::json& arguments);

}  // namespace tovrin::agent::runner
