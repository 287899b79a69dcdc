// The command watch of the foreground run and the task's command-changes list.
#include "cli/agent/runner/command_changes.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/runner/command_kinds.hpp"
#include "cli/agent/runner/package_plan.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

std::optional<std::string> command_changes_files(std::string_view command, const std::filesystem::path& project) {
  if (std::optional<std::string> script = single_script_run(command)) return script;
  // Only recognition counts here, so yarn isn't asked which flavour it is.
  const YarnVersionAsk no_yarn = [](const std::filesystem::path&) { return std::optional<std::string>(); };
  const std::string line(trim_white_space(command));
  if (line.empty()) return std::nullopt;
  if (package_install_check(line, project, true, no_yarn).kind) return line;
  for (const std::string& part : permissions::split_command_segments(line)) {
    std::string simple(trim_white_space(part));
    if (!simple.empty() && package_install_check(simple, project, true, no_yarn).kind) return simple;
  }
  return std::nullopt;
}

void command_changes_note(TurnState& state, const std::string& command, std::vector<std::string> changes) {
  if (changes.empty()) return;
  std::optional<std::string> label = command_changes_files(command, state.folder);
  if (!label) return;
  turn_record(state, "command_changes", json::Json{{"command", *label}, {"changed", changes}});
  state.command_changes.push_back(CommandChanges{std::move(*label), std::move(changes)});
}

Task<std::optional<std::string>> command_watch_before(TurnState& state, const std::string& command) {
  if (!state.command_watch || !state.checkpoints.checkpoint_store) co_return std::nullopt;
  const std::filesystem::path project = state.folder;
  const bool labelled = co_await run_blocking([&] { return command_changes_files(command, project).has_value(); });
  if (!labelled) co_return std::nullopt;
  co_return co_await checkpoint_if_wanted(state);
}

Task<void> command_watch_after(TurnState& state, const std::string& command, const std::optional<std::string>& before,
                               const ToolOutcome& outcome) {
  if (!before || !outcome.exit_code || *outcome.exit_code != 0) co_return;
  std::optional<std::string> after = co_await checkpoint_if_wanted(state);
  if (!after) co_return;
  Result<std::vector<std::string>> changed = co_await checkpoint_paths_between(state, *before, *after);
  if (!changed) co_return;
  co_await run_blocking([&] { command_changes_note(state, command, std::move(*changed)); });
}

}  // namespace tovrin::agent::runner
