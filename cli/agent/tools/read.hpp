// The read tool: numbered lines of text files, folder listings, skill files,
// pictures and kept command outputs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/context.hpp"

namespace tovrin::tools {

/// Runs one read call with its (repaired) JSON arguments. Never fails as a call;
/// blocks on the file system of the calling thread.
ToolReply read_tool_run(ToolContext& ctx, const nlohmann::json& arguments);

/// The numbered view of a text from line `from` (≥ 1), at most `lines` (≥ 1) lines.
std::string numbered_lines(std::string_view text, std::size_t from, std::size_t lines);

/// The canonical path a "skill:" reference names, or the message for the model.
std::variant<fs::path, std::string> skill_file_path(const std::vector<Skill>& skills, std::string_view reference);

/// "bg{n}" for a background command reference ("run:bg7", "BG007", "7"), or nothing.
std::optional<std::string> read_run_output_ref(std::string_view text);

}  // namespace tovrin::tools
