// Setting the runner on a task and ending what its calls left.
#include <fmt/format.h>

#include "cli/agent/runner/runner.hpp"
#include "cli/agent/tools/table.hpp"

namespace tovrin::agent::runner {

void tool_runner_install(TurnState& state) {
  if (!state.tool_runner) state.tool_runner = make_tool_runner(state);
  // One table of background commands for the task: the turn's waiting notes
  // and its finish read the same commands the run tool starts.
  if (TaskTools* tools = task_tools_of(state.tool_runner)) {
    if (state.background)
      tools->background = state.background;
    else
      state.background = tools->background;
  }
}

Task<void> tool_runner_finish(TurnState& state) {
  TaskTools* tools = task_tools_of(state.tool_runner);
  if (tools && tools->language_servers) co_await tools->language_servers->end();
  std::shared_ptr<BackgroundCommandSet> table = tools ? tools->background : state.background;
  // Each command still running is ended by its own watcher first, with the stop's
  // grace and its last output kept; the clean-up below kills what outlives that.
  if (table && !background_tasks_snapshot(*table).empty()) co_await background_command_finish(table, EndReason::TaskEnded);
  std::vector<std::filesystem::path> folders;
  if (tools && tools->scratch) folders.push_back(*tools->scratch);
  if (!state.scratch_folder.empty()) folders.push_back(state.scratch_folder);
  // Named first: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto end_all = [table, folders] {
    if (table) table->background_stop_all();
    for (const std::filesystem::path& folder : folders) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);  // what can't be removed stays; the task is over either way
    }
  };
  co_await run_blocking(std::move(end_all));
}

}  // namespace tovrin::agent::runner
