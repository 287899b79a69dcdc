// The summary of the older part of a long conversation, which lets a task go
// on past its point of compaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// Replaces the messages before `split` with a handoff summary. No outcome when
/// the task goes on; otherwise the outcome that ends it. This build makes no
/// summary yet: the conversation is left as it is and the task goes on, so the
/// loop's fits check decides.
Task<std::optional<TaskOutcome>> turn_compact(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                              std::uint64_t credits_left, std::optional<std::uint64_t> keep,
                                              std::size_t split);

}  // namespace tovrin::agent
