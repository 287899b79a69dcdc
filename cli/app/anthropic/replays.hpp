// The Messages dialect's replay store: answers that held signed or redacted
// thinking, kept per session key to be sent back unchanged on later steps.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/responses/replays.hpp"

namespace tovrin::app {

/// Keeps answers with a "thinking" or "redacted_thinking" block; call ids from
/// "tool_use" blocks; the text of "text" blocks.
ReplayStore& anthropic_replays();
const ReplayDialect& anthropic_replay_dialect();

void anthropic_replays_remember(std::string_view key, std::vector<nlohmann::json> blocks);
ReplaySnapshot anthropic_replays_snapshot(std::string_view key);
void anthropic_replays_forget(std::string_view key);

}  // namespace tovrin::app
