// The edit and write tools as the runner runs them: the path and seen checks,
// the change itself, the guard against an unclosed triple quote, the parse note,
// and the answer for the model and the person.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/context.hpp"

namespace tovrin::agent::runner {

/// Runs one edit call. Never fails as a call; blocks on the file system.
tools::ToolReply edit_call_run(tools::ToolContext& ctx, const nlohmann::json& arguments);

/// Runs one write call (or its append). Never fails as a call; blocks on the file system.
tools::ToolReply write_call_run(tools::ToolContext& ctx, const nlohmann::json& arguments);

}  // namespace tovrin::agent::runner
