// The check a turn makes where it may wait for the person or its background
// commands: the idle notification, and background commands that ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/run/background.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// How long the person may be waited for before the idle notification, when the task sets none.
inline constexpr std::chrono::seconds kIdleNotificationDelay{60};

/// Fires the idle notification once per wait (when someone can be asked and
/// the wait has lasted the task's idle delay), then announces every background
/// command that ended since the last look: its event to the host, a
/// "background" record and, unless the agent stopped it, a line for the model
/// in the pending results; once none runs any more, the background checkpoint.
/// Gives whether any ended command was announced.
/// Runs on the turn's task; the background list's lock is held only to copy.
/// The idle notification's hooks are chosen, their pins checked and their
/// records written before it ends; the hooks themselves run on beside it, and
/// nothing waits for them (each has its time limit and ends with the program).
Task<bool> turn_notify_waiting(TurnState& state);

/// After a call ran: the waiting check, then the pending lines of background
/// commands that ended, each after a line break at the end of the call's
/// result (the pending list is left empty).
Task<void> turn_background_lines_follow(TurnState& state, ToolCallResult& result);

/// The turn's event for a background command that ended, from the event the
/// background table builds (the end in the person's words; a code only for an exit).
events::BackgroundEnded background_ended_turn_event(const BackgroundEndedEvent& end);

/// The line the model reads about a background command that ended:
/// "({id} `{command}` has ended: {how}, after {seconds} s; read run:{id} for its output.)"
/// with the seconds rounded to a whole number.
std::string background_ended_line(std::string_view id, std::string_view command, std::string_view how,
                                  double seconds);

/// The secret place a command the person ran for the task names (a folder
/// that usually holds secrets, or a place in the home folder outside the
/// project), with the word that names it and why, the task's folder as the
/// project; nothing otherwise. The home folder is HOME unless one is given.
std::optional<SecretPlace> person_command_secret_place(std::string_view command, const std::filesystem::path& folder);
std::optional<SecretPlace> person_command_secret_place(std::string_view command, const std::filesystem::path& folder,
                                                       const std::optional<std::string>& home);

}  // namespace tovrin::agent
