// "/helper": a helper the person starts with a job of their own, of one of
// their kinds when the job's first word names one; its result joins the
// conversation for the agent to read with the person's next message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// The usage line of "/helper" without a job.
inline constexpr std::string_view kHelperUsage = "/helper JOB gives a helper a job; /helper KIND JOB one of your kinds";

/// The kind a "/helper" text names and its job: a first word naming a kind of
/// `kinds` with words after it gives that kind and the rest; anything else is
/// all job. Both trimmed.
std::pair<std::optional<AgentKind>, std::string> helper_command_split(const std::vector<AgentKind>& kinds,
                                                                      std::string_view text);

/// Runs the person's helper to its end: the usage line when there is no job,
/// else nothing, the result being the message added to the conversation. On
/// the task's worker, the task borrowed whole.
Task<std::optional<std::string>> helper_command(TurnState& state, std::string text, std::shared_ptr<ModelClient> client,
                                                StopSignal stop);

}  // namespace tovrin::agent::sprout
