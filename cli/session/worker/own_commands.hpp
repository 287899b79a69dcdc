// The person's own commands ("!ls"): run as the person in the project folder,
// outside the sandbox, their output shown live; the result goes to the model
// with the next step and a "yours" record keeps it. One may be moved to the
// background, where it goes on until /jobs stops it.
#pragma once

#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/runner/running.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::tui::rozadu {

/// Why Ctrl+B moves nothing: no command of the person's runs in front.
inline constexpr std::string_view kNothingInFront = "nothing runs in front to move to the background";
/// What follows a move that didn't happen while messages wait for the command.
inline constexpr std::string_view kMessagesJoinAfter = "; your messages join when it ends";

/// How long the person's command may run in front.
inline constexpr std::chrono::seconds kOwnCommandLimit{600};

/// The message the model reads about a command that ended: the status
/// ("exit N", or "no exit code") and the output cut as for the model's own commands.
std::string own_command_message(std::string_view command, std::optional<int> code, std::string_view output);
/// The message about a command the person moved to the background.
std::string own_command_moved_message(std::string_view command, std::uint64_t seconds, std::string_view id,
                                      std::string_view output_so_far);

/// The last command the person ran in this task, and what it printed.
struct OwnCommandOutput {
  std::string command, output;
};

/// What came of the person's command: the last command and its output, and
/// the task's events that tell its end (the ended command's, or the move to
/// the background and its note, or why it couldn't start), for the caller to
/// send once the command's race is over.
struct OwnCommandEnd {
  OwnCommandOutput last;
  std::vector<agent::Event> told;
};

/// Runs one command of the person's for the task: the output as it comes,
/// then the secret check, the "yours" record and the message for the model;
/// or, once moved, the background's; gives what came of it, its end's events
/// untold. `stop` ends it. On the task's own task (the task is used
/// exclusively meanwhile).
/// `early`, when given, is shared with the worker on the same strand: a move to
/// the background the person asks before the command is in front is kept in it
/// and asked as soon as the command starts.
struct OwnCommandEarly {
  bool in_front = false;    // the command was put in front (it may have ended since)
  bool move_asked = false;  // the person asked for the background before that
  bool for_messages = false;  // that ask came from "send now": the messages wait for the move
};
Task<OwnCommandEnd> by_you_command_job(agent::TurnState& task, std::string command, StopSignal stop,
                                          std::chrono::seconds limit = kOwnCommandLimit,
                                          std::shared_ptr<OwnCommandEarly> early = nullptr);

/// Asks the command the person runs in front to move to the background: its
/// text, or the refusal in words (nothing in front, or the background full).
std::pair<bool, std::string> own_command_move_to_background(agent::TurnState& task);

/// Whether a command of the person's (or the task's) runs in front now.
bool front_command_running(const agent::runner::RunningCommands& front);

/// The same, given the task's command in front and its background: a move
/// already asked succeeds again without a second ask; with three background
/// commands running, the command stays in front.
std::pair<bool, std::string> background_move_front(agent::runner::RunningCommands& front,
                                                   const agent::BackgroundCommandSet& background);

/// "/jobs stop ID": asks that background command to stop; "stopping ID", or
/// why not ("there's no background command ID", "ID has already ended").
std::string background_stop(agent::TurnState& task, std::string_view id);

/// A command's whole output for /copy: the one the task kept for the command
/// of step `step`, or, with no step, the person's last own command's (`last`).
/// None when it isn't kept any more.
std::optional<std::string> command_output_find(const agent::TurnState& task, const std::optional<OwnCommandOutput>& last,
                                               std::optional<std::uint32_t> step);

}  // namespace tovrin::tui::rozadu
