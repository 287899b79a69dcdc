// Package installs kept in the sandbox while the package sites are allowed.
#include "cli/agent/runner/package_sites.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/package_plan.hpp"
#include "cli/agent/runner/packages.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent::runner {

bool package_sites_keep_inside(const PackageSitesView& view, const nlohmann::json& arguments, bool recognised) {
  if (!view.sandbox || view.mode == TaskMode::plan) return false;
  if (background_call_wanted(arguments) && !stop_argument_text(arguments)) return false;
  if (!view.packages_allowed || view.read_note || view.secret_read) return false;
  return recognised;
}

bool package_sites_allowed(const TurnState& state) {
  std::shared_lock lock(state.internet->rules->lock);
  return state.internet->rules->rules.packages;
}

Task<bool> package_sites_note(CallRun& run) {
  const std::string command(trim_white_space(string_argument(run.args, "command")));
  PackageSitesView view;
  view.sandbox = run.tools.commands.settings.runs_in_sandbox;
  view.mode = run.state.options.mode;
  view.secret_read = run.state.secret_read.has_value();
  {
    std::shared_lock lock(run.state.internet->rules->lock);
    view.packages_allowed = run.state.internet->rules->rules.packages;
    view.read_note = run.state.internet->rules->rules.read_note.has_value();
  }
  // The plan reads files (and may ask yarn), so it is made only when it counts.
  if (!package_sites_keep_inside(view, run.args, true)) co_return false;
  PackagePlan plan = co_await package_install_check_async(command, run.tools.files.project, view.sandbox, run.stop);
  if (!package_sites_keep_inside(view, run.args, plan.kind.has_value())) co_return false;
  // A command moved once goes to the person the second time the model asks.
  if (push_text_if_absent(run.tools.moved_into_sandbox, command)) co_return false;
  run.args["outside"] = false;
  turn_emit(run.state,
            turn_note_info(fmt::format(
                "package sites are allowed for this project's commands, so {} runs in the sandbox, with no o", command)));
  // The command text exactly as the run will give it to the note after it.
  run.state.pending_package_command = string_argument(run.args, "command");
  co_return true;
}

}  // namespace tovrin::agent::runner
