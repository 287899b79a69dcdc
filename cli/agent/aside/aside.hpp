// Asides: a question the person asks beside the task, answered in a model
// step of its own that is paid for like any step, while the task's
// conversation stays as it was; and taking the last answer into the task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The words that go before the question in the aside's own message.
inline constexpr std::string_view kAsideLead =
    "(A question on the side from the person, apart from the task. Answer it in a few lines from what's above and "
    "what you know. Don't carry on with the task, don't call tools, and change nothing.)\n\n";

/// The request of the aside: the task's next request without tools, 2048
/// tokens, low effort, and the question as one more message, with the pinned
/// files as read for it. Pure.
StepRequest aside_request(const TurnState& state, std::string_view question, std::uint64_t credits_left,
                          const PinnedRead& pinned);

/// Asks the aside: the answered aside (also kept as the task's last one), or
/// the words for the person ("/aside QUESTION asks …", the budget's words,
/// "you stopped the aside; …", "the aside didn't come back: …", "the aside
/// came back with no answer; …"). Counts the step and its cost; never changes
/// the conversation. Borrows the task for its run; raced with `stop`.
Task<std::variant<PendingAside, std::string>> aside_job(TurnState& state, std::shared_ptr<ModelClient> client,
                                                        std::string question, StopSignal stop);

/// Takes the last aside into what the task's next step reads and records it:
/// the aside kept, or "there's no aside to keep: /aside QUESTION asks one".
std::variant<PendingAside, std::string> aside_keep(TurnState& state);

}  // namespace tovrin::agent
