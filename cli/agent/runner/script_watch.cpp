// The script watch of the foreground run.
#include "cli/agent/runner/script_watch.hpp"

#include <utility>

#include "base/json.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/runner/command_kinds.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

void script_changes_note(TurnState& state, const std::string& command, std::vector<std::string> changed) {
  if (changed.empty()) return;
  std::optional<std::string> script = single_script_run(command);
  if (!script) return;
  turn_record(state, "script_run", json::Json{{"script", *script}, {"changed", changed}});
  state.script_runs.push_back(ScriptRun{std::move(*script), std::move(changed)});
}

Task<std::optional<std::string>> script_watch_before(TurnState& state, const std::string& command) {
  if (!state.script_watch || !single_script_run(command)) co_return std::nullopt;
  co_return co_await checkpoint_if_wanted(state);
}

Task<void> script_watch_after(TurnState& state, const std::string& command, const std::optional<std::string>& before,
                              const ToolOutcome& outcome) {
  if (!before || !outcome.exit_code || *outcome.exit_code != 0) co_return;
  std::optional<std::string> after = co_await checkpoint_if_wanted(state);
  if (!after) co_return;
  Result<std::vector<std::string>> changed = co_await checkpoint_paths_between(state, *before, *after);
  if (changed) script_changes_note(state, command, std::move(*changed));
}

}  // namespace tovrin::agent::runner
