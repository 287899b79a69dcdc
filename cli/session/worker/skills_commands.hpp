// The skills commands the session worker answers between turns: /skills (the
// list with each skill's uses), /skills check, /skills restore NAME and
// /skills drop, and the preparing of a skill the person runs as /NAME.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The Skills command's forms, in its byte.
inline constexpr std::uint8_t kSkillsListForm = 0;
inline constexpr std::uint8_t kSkillsDropForm = 5;
inline constexpr std::uint8_t kSkillsRestoreForm = 7;  // NAME in its text
inline constexpr std::uint8_t kSkillsCheckForm = 8;

/// Runs one Skills command on the task and sends its lines as notices.
Task<void> skills_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events);

/// A typed "/NAME ARGUMENTS": when NAME is one of the task's skills its text is
/// set to go with the message and true comes back, so the caller starts the
/// turn with the typed text; otherwise the notice is sent and false.
Task<bool> skill_run_command(agent::TurnState& task, std::string_view typed, const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
