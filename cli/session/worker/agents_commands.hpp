// The worker's side of the second look's switch and of the agents screen:
// the setting and its record, the sheet's facts, and the agents kept, drafted
// and removed between turns.
#pragma once

#include <memory>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"
#include "cli/session/worker/places.hpp"

namespace tovrin::tui::rozadu {

/// Gives the task the session's way to another model: a helper kind naming
/// one runs on it where the task's place offers it. Without a switcher the
/// task reaches no other model.
void task_model_reacher_set(agent::TurnState& task, std::shared_ptr<PlacesService> switcher,
                            std::optional<std::string> current_place);

/// Turns the task's second look on or off and writes the "second_look" record.
void second_look_set(agent::TurnState& task, bool on);
/// The sheet's facts from the task's estimate; `explain` when only asked.
worker_events::SecondLookEntry second_look_entry(const agent::TurnState& task, bool explain);

/// Keeps, removes or reads the agents again, as the command's form asks; the
/// answer goes to the screen, then the task's views.
Task<void> agents_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events);
/// The draft of a new agent's instructions by the task's model: the drafted
/// form of the agents answer, which the worker sends once the job has ended.
Task<worker_events::AgentMade> agent_draft_job(agent::TurnState& task, std::string wanted,
                                               std::shared_ptr<agent::ModelClient> client, StopSignal stop);

}  // namespace tovrin::tui::rozadu
