// The least each later part of tovrin code gives the turn in this build.
#include "cli/agent/turn/seams.hpp"

#include "cli/agent/turn/conversation.hpp"

namespace tovrin::agent {

Task<std::optional<TaskOutcome>> turn_second_look(TurnState&, std::shared_ptr<ModelClient>, TaskOutcome, StopSignal) {
  co_return std::nullopt;
}

void memory_notes_from_message(TurnState&) {}

}  // namespace tovrin::agent
