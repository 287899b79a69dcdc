// `/add-dir` on an open task: the folder checked, added for the rest of the
// task (its tools, its commands' sandbox and its settings), recorded, and told
// to the model with the next message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// Adds the folder as typed to the task. The words for the person: "added
/// {} for this task: …", or "{} is added for this task already" (then nothing
/// changes and nothing is recorded); an error whose text says why the folder
/// can't be added (nothing changes). Blocking (looks at the disk).
Result<std::string> turn_add_dir(TurnState& state, std::string_view typed);

}  // namespace tovrin::agent
