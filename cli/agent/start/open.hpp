// A task's start in its project folder: refusing folders too wide to work in,
// the task's id and scratch folder, the record file, the project's facts, the
// model's profile, the hooks files and the notes the person is shown.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// A new task id: milliseconds since 1970, a dash and 8 lowercase hex digits
/// of a random number from the kernel.
std::string task_id_new();

/// Makes "tovrin-rozadu-{task id}" in TMPDIR (else /tmp), mode 0700, never one
/// that was there: a name taken already gets a new task id. Gives the id and
/// the folder made canonical, or the system's error. Blocking.
Result<std::pair<std::string, std::filesystem::path>> scratch_folder_new();
/// Removes a state's scratch folder when the state is given up before the task
/// could end (a step after the opening failed): the task's end, which removes it
/// otherwise, never runs for it. What can't be removed stays. Blocking.
void scratch_folder_drop(TurnState& state);

/// The model's profile for the task's model, family and served window, with
/// the window, its reserve, the answer limit, the edit format and the token
/// factor that follow from it. Reads the measured numbers file. Blocking.
void set_model_profile(TurnState& state);

/// Opens a task in `folder` with the model `model`: the whole preparation, in
/// its fixed order. Stops with an error only for a folder that can't be made
/// canonical or is too wide, a scratch folder or record file that can't be
/// made; every other problem is handed to `sink` as an info note at once, and
/// the task starts without the missing piece. Blocking file, git and process
/// work: call it off the async threads.
Result<TurnState> turn_open_project(const std::filesystem::path& folder, std::string model, TaskOptions options,
                                    EventSink sink);

}  // namespace tovrin::agent
