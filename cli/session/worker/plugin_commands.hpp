// Plugins on the worker's side: the session's picture of them, and what a
// plugin command's run hands back to the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/plugins/run.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"

namespace tovrin::tui::rozadu {

using worker_events::PluginRunResult;

/// The task's plugins, their commands and views, as the session reads them.
SessionExtensions session_extensions_of(const agent::TurnState& task);

/// The event that hands them to the screen; `listing` 0 shows the listing.
worker_events::PluginsLoaded plugins_loaded_event(const agent::TurnState& task, std::uint8_t listing);

/// The plugins view: the event of `plugins_loaded_event` with that listing
/// byte and the rows of the skills view, the set-aside skills among them with
/// their uses. Blocking (it reads the project's skills-use record).
worker_events::PluginsLoaded plugins_view_build(const agent::TurnState& task, std::uint8_t listing = 0);

/// Reads the task's project parts again and sends the plugins view with the
/// skills view's rows (listed for `view` 0, kept quietly otherwise), then the
/// place view with the view byte.
/// Blocking work goes to the blocking pool.
Task<void> project_parts_view_send(agent::TurnState& task, std::uint8_t view, const QueueSender<WorkerEvent>& events);

/// The list form of the skills report, for /skills: the session's extensions
/// with the project's skills read again, each with its listing words once the
/// skills-use record holds its life, and the skills the person set aside with
/// why. Blocking (it reads the project's skills and their record).
worker_events::SkillDraft skills_listing_event(agent::TurnState& task);

/// The screen's record of one run.
PluginRunResult plugin_run_result(const agent::plugins::PluginCommandOutcome& outcome);

/// The plugin and command a typed line names, and its argument text: "/P:C
/// ARGS", or "/C ARGS" when one command of the task's plugins is named C.
/// None when the line names no plugin command form.
struct PluginCommandNamed {
  std::string plugin, command, arguments;
};
std::optional<PluginCommandNamed> plugin_command_named(const agent::TurnState& task, std::string_view line);

/// The task's helpers setting, 1 on or 0 off, stored and recorded ("helpers").
void helpers_set(agent::TurnState& task, std::uint8_t on);
/// The words of the task's helpers setting, as it stands where the task runs.
std::string helpers_state(const agent::TurnState& task);

}  // namespace tovrin::tui::rozadu
