// One turn of a task: the person's message carried from the host's hands to
// the task's outcome, for every host (code --run, the session, the editor, a
// second attempt).
#pragma once

#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// Makes the tools' view of the project once: the folder and the added folders,
/// canonical. Blocking (it resolves links): run it off the I/O threads.
void turn_workspace_ready(TurnState& state);

/// Runs one turn: settles a wait the previous turn left; on the task's first
/// message sends `task_started` and writes the task's opening records; loads
/// the project's parts and the pictures setting; runs the SessionStart (once
/// per state) and UserPromptSubmit hooks, in that order; gathers what goes with
/// the message (the note, the memories, the map, the git facts, MCP resources,
/// files named with "@" and added, pictures); records a mark and the message;
/// lets helpers named with "@" work first; then runs the step loop and the
/// finish. Always gives an outcome, and every path writes the "task_done"
/// record and event exactly once. Has the state to itself until it returns;
/// the host reaches in only through `state.steer`, the stop and the state's
/// callbacks. Runs on the host's task; file, git and process work goes to the
/// blocking pool.
Task<TaskOutcome> turn_run(TurnState& state, std::shared_ptr<ModelClient> client, std::string message,
                           StopSignal stop);

/// Sets how pictures may go with the task's messages (`workspace.picture_setting`)
/// from its place and whether its model reads pictures: never on the public
/// network, text only for a model that reads none, this computer, or elsewhere.
/// Gives the rule it stored.
Task<tools::PictureRule> pictures_support_for_place(TurnState& state, ModelClient& client);

}  // namespace tovrin::agent
