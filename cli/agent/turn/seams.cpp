// The least each later part of tovrin code gives the turn in this build.
#include "cli/agent/turn/seams.hpp"

#include "cli/agent/turn/conversation.hpp"

namespace tovrin::agent {

void memory_notes_from_message(TurnState&) {}

}  // namespace tovrin::agent
