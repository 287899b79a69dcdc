// Setting the runner on a task and ending what its calls left.
#include <fmt/format.h>

#include "cli/agent/runner/runner.hpp"
#include "cli/agent/tools/table.hpp"

namespace tovrin::agent::runner {

void tool_runner_install(TurnState& state) {
  if (!state.tool_runner) state.tool_runner = make_tool_runner(state);
  // Task start offers the mode's tools; a task started without them gets the
  // built-in ones, so that the calls the model sees offered can run.
  if (state.tool_definitions.empty()) {
    std::vector<std::string> names = {"read", "search"};
    if (state.options.mode != TaskMode::plan) names.insert(names.end(), {"edit", "write", "apply_patch"});
    names.insert(names.end(), {"run", "plan"});
    for (auto& definition : tools::tool_definitions(names)) state.tool_definitions.push_back(std::move(definition));
  }
}

Task<void> tool_runner_finish(TurnState& state) {
  TaskTools* tools = task_tools_of(state.tool_runner);
  if (!tools) co_return;
  std::shared_ptr<BackgroundTable> table = tools->background;
  std::optional<std::filesystem::path> scratch = tools->scratch;
  // Named first: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto end_all = [table, scratch] {
    table->stop_all();
    if (scratch) {
      std::error_code ec;
      std::filesystem::remove_all(*scratch, ec);
    }
  };
  co_await run_blocking(std::move(end_all));
}

}  // namespace tovrin::agent::runner
