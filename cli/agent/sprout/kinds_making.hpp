// Helper kinds made, drafted and removed from a running task: the file written
// in the person's or the project's agents folder and recorded, the task's parts
// read again; the draft of a new kind's instructions asked of the task's model.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"
#include "base/json.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// A text for the person: what was done, or why not.
struct KindAnswer {
  bool ok = false;
  std::string text;  // made: the new file's path
};

/// Writes the new kind as the person's own (`yours`) or the project's, notes a
/// project file as used, writes "agent_made" and reads the task's parts again.
/// Blocking.
KindAnswer agents_turn_command(TurnState& state, bool yours, const AgentSpec& spec);
/// Removes the loaded kind whose file is `path` (a plugin's stays), writes
/// "agent_removed" and reads the task's parts again. Blocking.
KindAnswer agent_remove(TurnState& state, const std::filesystem::path& path);

/// The draft's two messages, system then user.
std::pair<json::Json, json::Json> agent_kind_draft_request(const AgentSpec& spec);
/// A surrounding code fence and a leading front matter taken off, the rest trimmed.
std::string strip_markdown_fence(std::string_view text);
/// The instructions of a new kind drafted by the task's model in one step
/// (recorded as "agent_draft" and paid for), or the words why not.
Task<KindAnswer> agent_kind_instructions_write(TurnState& state, AgentSpec spec, std::shared_ptr<ModelClient> client,
                                               StopSignal stop);

}  // namespace tovrin::agent::sprout
