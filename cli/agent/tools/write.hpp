// The write tool's append: one more part added to the end of a file the model read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/tools/context.hpp"

namespace tovrin::tools {

/// Adds `part` (already cleaned, at most 2,000 lines) to the end of the file at
/// `resolved`, keeping CRLF files CRLF, when the file is exactly as the model
/// last saw it. `written` is the path as the model wrote it. Never fails as a
/// call; blocks on the file system.
ToolReply write_append(ToolContext& ctx, std::string_view written, const fs::path& resolved, std::string_view part,
                       const std::optional<std::string>& note);

}  // namespace tovrin::tools
