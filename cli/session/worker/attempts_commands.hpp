// The attempts in the worker: going back to one of the person's messages, the
// list of their messages to choose from, running a message again, earlier
// attempts listed and brought back, forks, and the checks before two attempts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// What runs after an attempts command: a message sent as the person's, or a
/// forked task's record to open in place of the task.
struct AttemptsNext {
  std::optional<std::string> message;
  std::optional<std::filesystem::path> fork;
  std::string forked_from;                  // the name of the task it was forked from
  std::optional<std::string> fork_message;  // the message it was forked before
  bool run_two = false;                     // the person said yes to two attempts: run them
};

/// Whether two attempts run at once where the task runs, and the sentence that
/// says so; `serving` is how many of a private group's computers serve the
/// model (none: not asked). Pure.
std::pair<bool, std::string> attempts_how_they_run(const std::optional<std::string>& place,
                                                   std::optional<std::uint64_t> serving);

/// The comparison of two attempts as the screen gets it. Pure.
std::vector<worker_events::AttemptShown> attempts_shown(const std::vector<agent::AttemptView>& views);
/// What a keep did, as the screen gets it.
worker_events::Attempts attempts_settled_event(std::string message, const agent::KeepResult& kept);

/// "Rewind" without a number (Esc Esc, or /rewind alone): the person's messages
/// to choose from, or the words that there are none. Pure of the task.
void rewind_choices_send(const agent::TurnState& task, const QueueSender<WorkerEvent>& events);

/// "Rewind" with message `n` (/rewind N anyway): the task goes back before
/// it with its files, over the person's changes since only when `anyway`; the
/// screen gets the message's text to edit, then the task's status and views.
/// File and git work on the blocking pool.
Task<void> rewind_to_message(agent::TurnState& task, std::uint64_t n, bool anyway,
                             const QueueSender<WorkerEvent>& events);

/// One `Attempt` command between turns; file and git work on the blocking pool.
/// `place` is the session's current place and `serving` how many computers of
/// its private group serve the model (none: not asked), for the two
/// attempts' plan.
Task<AttemptsNext> attempts_command_run(agent::TurnState& task, SessionCommand command,
                                        const QueueSender<WorkerEvent>& events, std::optional<std::string> place,
                                        std::optional<std::uint64_t> serving);

/// The name a fork is said to come from: the task's name, else the first
/// paragraph of its first message, else nothing. Pure.
std::string attempts_forked_from_name(const agent::TurnState& task);

}  // namespace tovrin::tui::rozadu
