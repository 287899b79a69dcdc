// The session's picture of the task's plugins and a plugin command's result.
#include "cli/session/worker/plugin_commands.hpp"

#include "base/text.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/skills/check.hpp"
#include "cli/agent/skills/skill_rows.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/session/worker/task_words.hpp"

namespace tovrin::tui::rozadu {

SessionExtensions session_extensions_of(const agent::TurnState& task) {
  SessionExtensions ext;
  for (const agent::Skill& skill : task.skills)
    ext.skills.push_back({skill.name, skill.description,
                          skill.plugin ? "from the plugin " + *skill.plugin : skill.yours ? "yours" : "the project's",
                          agent::skill_place_words(skill), std::nullopt});
  for (const agent::TaskPlugin& p : task.plugins.plugins) {
    ExtensionPlugin row;
    row.name = p.plugin.name;
    row.version = p.plugin.version;
    row.yours = p.plugin.yours;
    row.claude_layout = p.plugin.claude_layout;
    row.parts = p.parts;
    switch (p.state.trust) {
      case agent::PluginTrust::pinned: row.trust = 0; break;
      case agent::PluginTrust::fresh: row.trust = 1; break;
      case agent::PluginTrust::changed: row.trust = 2; break;
      case agent::PluginTrust::problem: row.trust = 3; break;
    }
    row.reason = p.state.problem;
    row.folder = agent::plugins::path_shown_from_project(p.plugin.folder, task.folder);
    ext.plugins.push_back(std::move(row));
  }
  for (const agent::PluginCommand& c : task.plugins.commands)
    ext.commands.push_back({c.plugin, c.name, c.argument_hint, c.description});
  for (const agent::PluginView& v : task.plugins.views) ext.views.push_back({v.plugin, v.name, v.description, v.yours, v.timeout_secs});
  for (const agent::AgentKind& kind : task.agents) ext.kinds.push_back(agent::agent_kind_summary(kind));
  ext.notes = task.plugins.notes;
  ext.helpers_on = agent::turn_helpers_offered(task);
  ext.helpers_words = helpers_state(task);
  return ext;
}

worker_events::PluginsLoaded plugins_loaded_event(const agent::TurnState& task, std::uint8_t listing) {
  return worker_events::PluginsLoaded{session_extensions_of(task), listing};
}

worker_events::PluginsLoaded plugins_view_build(const agent::TurnState& task, std::uint8_t listing) {
  worker_events::PluginsLoaded event = plugins_loaded_event(task, listing);
  for (const agent::SkillRow& row : agent::turn_skills_view(task))
    event.extensions.skill_rows.push_back({agent::skill_life_line(row), row.second_list});
  return event;
}

worker_events::SkillDraft skills_listing_event(agent::TurnState& task) {
  agent::turn_load_project_parts(task);
  worker_events::SkillDraft event;
  event.kind = worker_events::SkillDraft::Kind::List;
  event.extensions = session_extensions_of(task);
  const std::vector<agent::SkillRow> rows = agent::turn_skills_view(task);
  for (ExtensionSkill& skill : event.extensions.skills) skill.step_note = agent::skill_listing_words(rows, skill.name);
  for (const agent::Skill& skill : task.skills_part.set_aside) {
    std::string reason;
    for (const agent::SkillRow& row : rows)
      if (row.second_list && row.name == skill.name && row.life && row.life->set_aside_why) reason = *row.life->set_aside_why;
    event.extensions.set_aside.push_back({skill.name, agent::skill_place_words(skill), std::move(reason)});
  }
  return event;
}

PluginRunResult plugin_run_result(const agent::plugins::PluginCommandOutcome& o) {
  PluginRunResult r;
  r.plugin = o.plugin;
  r.command = o.command;
  if (!o.arguments.empty()) r.arguments = o.arguments;
  r.output_lines = o.lines;
  r.error_lines = o.error_lines;
  r.outcome = o.failed;
  if (o.code) r.exit_code = *o.code;
  r.left_out_lines = o.lines_left_out;
  r.elapsed_ms = o.millis;
  r.output_cut = o.over;
  r.timed_out = o.timed_out;
  r.stopped = o.stopped;
  return r;
}

std::optional<PluginCommandNamed> plugin_command_named(const agent::TurnState& task, std::string_view typed) {
  const std::string_view line = trim_white_space(typed);
  // The command's word ends at any white space, as the screen's runner splits it.
  const std::size_t space = white_space_find(line);
  std::string_view word = line.substr(0, space);
  while (!word.empty() && word.front() == '/') word.remove_prefix(1);
  PluginCommandNamed named;
  if (space != std::string_view::npos) named.arguments = std::string(trim_white_space(line.substr(space)));
  if (const std::size_t colon = word.find(':'); colon != std::string_view::npos) {
    named.plugin = std::string(word.substr(0, colon));
    named.command = std::string(word.substr(colon + 1));
    if (named.plugin.empty() || named.command.empty()) return std::nullopt;
    return named;
  }
  const agent::PluginCommand* found = nullptr;
  for (const agent::PluginCommand& c : task.plugins.commands) {
    if (c.name != word) continue;
    if (found) return std::nullopt;
    found = &c;
  }
  if (!found) return std::nullopt;
  named.plugin = found->plugin;
  named.command = found->name;
  return named;
}

Task<void> project_parts_view_send(agent::TurnState& task, std::uint8_t view, const QueueSender<WorkerEvent>& events) {
  events.send(co_await run_blocking([&task, view] {
    agent::turn_load_project_parts(task);
    // The view byte goes with the place view; only /plugins (view 0) lists them,
    // but every view carries the skills view's rows, which the screen keeps whole.
    return plugins_view_build(task, view == 0 ? 0 : 2);
  }));
  events.send(turn_place_record(task, view));
}

void helpers_set(agent::TurnState& task, std::uint8_t on) {
  task.options.helper_setting = on == 1 ? 1 : 0;
  agent::turn_record(task, "helpers", tovrin::json::Json{{"on", on == 1}});
}

std::string helpers_state(const agent::TurnState& task) {
  return agent::helpers_state_words(task.options.helper_setting, task.profile.helpers_help, task.options.provider);
}

}  // namespace tovrin::tui::rozadu
