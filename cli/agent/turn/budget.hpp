// The task's context limits, the estimated size of one request, and the point
// past which the conversation is summarised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The context limits of a task, in tokens.
struct ContextBudget {
  std::uint64_t window = 0;
  std::uint64_t usable = 0;
  std::uint64_t piece_limit = 0;
  std::uint64_t piece_half = 0;
  std::uint64_t piece_quarter = 0;
  std::uint64_t compact_point = 0;
  std::uint64_t keep_after_compact = 0;
  bool operator==(const ContextBudget&) const = default;
};

/// The limits worked out from the state's window, reserves and summary percent.
/// Pure; the session's views call it too.
ContextBudget turn_context_budget(const TurnState& state);

/// A request's size: the raw estimate (bytes / 3, before the factor) and the
/// estimate (after the factor, with the conversation's pictures).
struct RequestSize {
  std::uint64_t raw = 0;
  std::uint64_t estimate = 0;
};

/// Measures the request's messages and tool definitions from their compact JSON.
RequestSize turn_request_size(const TurnState& state, const StepRequest& request);

/// The tokens of a run of the conversation's messages: each message's estimate
/// (rounded on its own) added up. Pure.
std::uint64_t messages_token_total(const TurnState& state, std::span<const json::Json> messages);

/// The index of the first message an automatic summary keeps whole, keeping
/// about `keep` tokens of the newest messages; none when the conversation has
/// no assistant message.
std::optional<std::size_t> kept_tail_start(const TurnState& state, std::uint64_t keep);

/// Summarises the conversation when there is something to summarise; `keep`
/// absent uses the budget's `keep_after_compact`. `instructions` present makes
/// it the person's summary (possibly with no words), absent the automatic one.
/// No outcome when the task goes on; otherwise the outcome the summary ended with.
Task<std::optional<TaskOutcome>> turn_compact_when_full(TurnState& state, std::shared_ptr<ModelClient> client,
                                                        StopSignal stop, std::uint64_t credits_left,
                                                        std::optional<std::uint64_t> keep,
                                                        std::optional<std::string> instructions = std::nullopt);
/// The person's "/compact" as a job of the session worker: the task's credits
/// left as the budget, absent instructions made the empty text (so the summary is
/// always the person's), then `turn_compact_when_full` keeping nothing whole
/// before the newest answer (`kCompactJobKeep`).
/// What the person's "/compact" keeps whole: only the newest answer and what follows it.
inline constexpr std::uint64_t kCompactJobKeep = 0;
Task<std::optional<TaskOutcome>> turn_compact_job(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  StopSignal stop, std::optional<std::string> instructions);

}  // namespace tovrin::agent
