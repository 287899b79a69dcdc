// A runner that can't run commands answers tovrin code's own ones as not started.
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

Task<ToolOutcome> ToolCallRunner::run_own_command(TurnState&, std::string, std::chrono::seconds, StopSignal,
                                                  std::uint32_t) {
  ToolOutcome outcome;
  outcome.started = false;
  outcome.output = "couldn't start the command: this build of tovrin code can't run commands here";
  co_return outcome;
}

}  // namespace tovrin::agent
