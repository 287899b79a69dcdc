// The summary of the older part of a long conversation, which lets a task go
// on past its point of compaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// Replaces the messages before `split` with a handoff summary written by the
/// model in a step of its own (no tools, low effort, at most 3,000 tokens). No
/// outcome when the task goes on, summarised or not; otherwise the outcome that
/// ends it (budget, error, limit, stopped). Without `instructions` and `upto`
/// the summary is automatic: it is skipped when the older part holds under a
/// quarter of the conversation. The PreCompact hooks may stop it or say not
/// now; the PostCompact hooks run after it. On the turn's task; the model call
/// races `stop`.
Task<std::optional<TaskOutcome>> turn_compact(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                              std::uint64_t credits_left, std::optional<std::uint64_t> keep,
                                              std::size_t split, std::optional<std::string> instructions = std::nullopt,
                                              std::optional<std::uint32_t> upto = std::nullopt);

/// The summary step's user message: the older part as a transcript between
/// two rules, the handoff instruction, and the person's words for it.
std::string summary_handoff_text(std::span<const json::Json> older, const std::optional<std::string>& instructions);

}  // namespace tovrin::agent
