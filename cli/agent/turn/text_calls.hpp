// Tool calls that a model wrote into its answer's text instead of the answer's
// tool-call field: channel headers, function tags, tool-call tags and bare JSON,
// tried in that order, read back as calls of the offered tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/model.hpp"

namespace tovrin::agent {

/// The text left and the calls recovered (ids "recovered_0", "recovered_1", …,
/// arguments as compact JSON with sorted keys), or nothing when no shape gives
/// a call of an offered tool. Pure; any thread.
std::optional<std::pair<std::string, std::vector<ToolCall>>> recover_text_tool_calls(
    std::string_view text, const std::vector<std::string>& offered);

/// One recovered call: id "recovered_{index}", the name, the value as compact JSON.
ToolCall recovered_call(std::size_t index, std::string name, const nlohmann::json& arguments);

}  // namespace tovrin::agent
