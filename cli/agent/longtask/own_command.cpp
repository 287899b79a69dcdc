// tovrin code's own commands (the goal's check, the project's tests): run by the
// task's tool runner; a runner that can't run commands, or none, answers them as
// not started.
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

ToolOutcome own_command_not_started() {
  ToolOutcome outcome;
  outcome.started = false;
  outcome.output = "couldn't start the command: this build of tovrin code can't run commands here";
  return outcome;
}

}  // namespace

Task<ToolOutcome> ToolCallRunner::run_own_command(TurnState&, std::string, std::chrono::seconds, StopSignal,
                                                  std::uint32_t) {
  co_return own_command_not_started();
}

Task<ToolOutcome> turn_run_own_command(TurnState& state, std::string command, std::chrono::seconds limit,
                                       StopSignal stop) {
  std::shared_ptr<ToolCallRunner> runner = state.tool_runner;
  if (!runner) co_return own_command_not_started();
  co_return co_await runner->run_own_command(state, std::move(command), limit, stop, state.steps);
}

}  // namespace tovrin::agent
