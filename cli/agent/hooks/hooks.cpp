// Placeholder bodies until the hook runner lands: no hooks are read or run.
#include "cli/agent/hooks/hooks.hpp"

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {

HooksSettings read_hooks_files(const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
  return {};
}

Task<HookOutcome> run_event_hooks(TurnState&, std::string_view, std::optional<std::string>, json::Json) {
  co_return HookOutcome{};
}

std::optional<TaskOutcome> stop_task_for_hook(TurnState& state) {
  if (!state.hook_stop_reason) return std::nullopt;
  state.hook_stop_reason.reset();
  return TaskOutcome::stopped;
}

Task<void> hook_session_end(TurnState&, std::string_view) { co_return; }

}  // namespace tovrin::agent::hooks
