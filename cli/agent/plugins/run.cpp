// A task's plugins gathered against the person's yes, the yes that pins
// them, and one plugin command run as the person.
#include "cli/agent/plugins/run.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/process.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent::plugins {
namespace {

namespace fs = std::filesystem;

// Its prompt commands (commands/NAME.md) are skills the person runs as
// /PLUGIN:NAME: they join the skills, in place of a skill of the same name.
void prompts_join_skills(PartsRead<Skill>& skills, std::vector<Skill> prompts) {
  for (Skill& s : prompts) {
    skill_drop_named(skills.parts, s.name);
    skills.parts.push_back(std::move(s));
  }
}

std::vector<std::string> parts_counted(std::size_t commands, std::size_t skills, std::size_t hooks,
                                       std::size_t servers, std::size_t kinds, std::size_t views) {
  const std::pair<std::size_t, std::pair<const char*, const char*>> counts[] = {
      {commands, {"command", "commands"}},   {skills, {"skill", "skills"}},
      {hooks, {"hook", "hooks"}},            {servers, {"MCP server", "MCP servers"}},
      {kinds, {"helper kind", "helper kinds"}}, {views, {"view", "views"}}};
  std::vector<std::string> out;
  for (const auto& [n, words] : counts)
    if (n != 0) out.push_back(count_words(n, words.first, words.second));
  return out;
}

}  // namespace

std::vector<std::string> plugin_parts_summary(const Plugin& plugin, const HelperKindsCount& helper_kinds) {
  if (plugin.files_error) return {};
  PluginCommandsLoaded commands = plugin_commands_load(plugin);
  PartsRead<Skill> skills = plugin_skills_load(plugin);
  prompts_join_skills(skills, std::move(commands.prompts));
  return parts_counted(commands.programs.size(), skills.parts.size(), plugin_hooks_read(plugin).parts.size(),
                       plugin_mcp_servers_read(plugin, mcp::process_env_handle).parts.size(),
                       helper_kinds(plugin), plugin_views_read(plugin).parts.size());
}

std::string plugin_names_words(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return "the plugin " + names.front();
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "the plugins " + joined;
}

PluginExtras plugins_load(TurnState& state, std::vector<std::pair<std::string, std::string>>& notes,
                          const HelperKindsCount& helper_kinds) {
  PluginExtras extras;
  // A plugin's hooks run only while its folder is as the person's yes pinned it.
  state.hooks.plugin_pins_now = [](const fs::path& folder) -> std::optional<std::vector<FilePin>> {
    Result<std::vector<FilePin>> now = plugin_files_digest(folder);
    if (!now) return std::nullopt;
    return std::move(*now);
  };
  // Each server keeps the pins its plugin was trusted with.
  auto servers_add = [&](const Plugin& plugin, std::vector<mcp::McpServerEntry> entries,
                         const std::vector<FilePin>& pins) {
    for (mcp::McpServerEntry& e : entries) {
      mcp::McpPluginServer from{e.name, plugin.name, plugin.real_folder, {}};
      for (const FilePin& pin : pins) from.pins.emplace_back(pin.path, pin.sha256);
      extras.servers.push_back({std::move(e), std::move(from)});
    }
  };
  const fs::path top = find_git_root(state.folder);
  PluginsFound found = plugins_find(top, state.folder, state.options.home_folder);
  PluginsPart part;
  std::vector<std::pair<std::string, std::string>> problems;
  for (Plugin& plugin : found.plugins) {
    TaskPlugin task_plugin;
    task_plugin.state = plugin_trust_state(plugin, state.options.home_folder);
    if (std::optional<std::string> refusal = plugin_refusal_note(plugin, task_plugin.state)) {
      notes.emplace_back(fmt::format("plugin {} {}", plugin.name, plugin.yours ? "true" : "false"), *refusal);
      // What it would bring, for the listings where the person decides on it.
      task_plugin.parts = plugin_parts_summary(plugin, helper_kinds);
      // A changed plugin's servers are named, so a use of one is refused by name; none of them starts.
      if (task_plugin.state.trust == PluginTrust::changed)
        if (std::optional<std::vector<FilePin>> yes = plugin_yes_pins(plugin, state.options.home_folder))
          servers_add(plugin, plugin_mcp_servers_read(plugin, mcp::process_env_handle).parts, *yes);
    } else {
      PluginCommandsLoaded commands = plugin_commands_load(plugin);
      PartsRead<PluginView> views = plugin_views_read(plugin);
      PartsRead<Skill> skills = plugin_skills_load(plugin);
      prompts_join_skills(skills, std::move(commands.prompts));
      PartsRead<hooks::Hook> hooks = plugin_hooks_read(plugin);
      PartsRead<mcp::McpServerEntry> servers = plugin_mcp_servers_read(plugin, mcp::process_env_handle);
      for (std::vector<std::string>* list :
           {&commands.notes, &skills.problems, &hooks.problems, &servers.problems, &views.problems})
        for (std::string& p : *list) problems.emplace_back(p, outside_line(p));
      task_plugin.parts = parts_counted(commands.programs.size(), skills.parts.size(), hooks.parts.size(),
                                        servers.parts.size(), helper_kinds(plugin), views.parts.size());
      for (Skill& s : skills.parts) extras.skills.push_back(std::move(s));
      for (hooks::Hook& h : hooks.parts) {
        h.plugin = hooks::Hook::Plugin{plugin.name, plugin.real_folder, plugin.files};
        extras.hooks.push_back(std::move(h));
      }
      servers_add(plugin, std::move(servers.parts), plugin.files);
      for (PluginCommand& c : commands.programs) part.commands.push_back(std::move(c));
      for (PluginView& v : views.parts) part.views.push_back(std::move(v));
    }
    task_plugin.plugin = std::move(plugin);
    part.plugins.push_back(std::move(task_plugin));
  }
  // The task keeps the words of the plugins' problems too, for the plugins
  // view however often they were told; a plugin's trust is on its own row there.
  for (const auto& p : problems) part.notes.push_back(p.second);
  part.notes.insert(part.notes.end(), found.notes.begin(), found.notes.end());
  for (auto& p : problems) notes.push_back(std::move(p));
  for (std::string& note : found.notes) notes.emplace_back(note, note);
  part.server_names = std::move(state.plugins.server_names);
  state.plugins = std::move(part);
  return extras;
}

std::vector<std::string> plugin_servers_place(TurnState& state, std::vector<PluginServer> servers) {
  if (!state.mcp_clients) return {};
  mcp::McpClientSet& set = *state.mcp_clients;
  // The folder is read and pinned again, now, before any of them starts.
  set.plugin_pins_now = [](const fs::path& folder) -> std::optional<std::vector<mcp::PluginFilePin>> {
    Result<std::vector<FilePin>> now = plugin_files_digest(folder);
    if (!now) return std::nullopt;
    std::vector<mcp::PluginFilePin> pins;
    for (FilePin& pin : *now) pins.emplace_back(std::move(pin.path), std::move(pin.sha256));
    return pins;
  };
  std::vector<std::pair<mcp::McpServerEntry, mcp::McpPluginServer>> found;
  for (PluginServer& s : servers) found.emplace_back(std::move(s.entry), std::move(s.from));
  std::vector<std::string> notes = mcp::mcp_plugin_servers_sync(set, std::move(found));
  state.plugins.server_names.clear();
  for (const mcp::McpPluginServer& p : set.plugin_servers) state.plugins.server_names.push_back(p.name);
  return notes;
}

Result<std::vector<std::string>> plugins_pin_waiting(TurnState& state) {
  std::vector<std::string> pinned;
  for (TaskPlugin& p : state.plugins.plugins) {
    // Only a plugin that waits for the yes is pinned; one with a problem wasn't asked about.
    if (p.state.trust != PluginTrust::fresh && p.state.trust != PluginTrust::changed) continue;
    if (std::optional<std::string> failed = plugin_pin_write(p.plugin, state.options.home_folder)) {
      const std::string named = fmt::format("the plugin {} can't be pinned: ", p.plugin.name);
      return fail(failed->starts_with(named) ? *failed : named + *failed);
    }
    p.state = {PluginTrust::pinned, ""};
    pinned.push_back(p.plugin.name);
  }
  return pinned;
}

PluginPinsBefore plugins_pins_before(const TurnState& state) {
  PluginPinsBefore before;
  for (std::size_t i = 0; i < state.plugins.plugins.size(); ++i) {
    const TaskPlugin& p = state.plugins.plugins[i];
    if (p.state.trust != PluginTrust::fresh && p.state.trust != PluginTrust::changed) continue;
    std::optional<std::string> text;
    if (const std::optional<fs::path> file = plugin_yes_file(p.plugin.real_folder, state.options.home_folder))
      if (Result<std::optional<std::string>> read = files::read_state_file(*file); read && *read) text = std::move(**read);
    before.plugins.push_back({i, p.state, std::move(text)});
  }
  return before;
}

void plugins_pins_put_back(TurnState& state, const PluginPinsBefore& before) {
  for (const PluginPinsBefore::Kept& kept : before.plugins) {
    if (kept.index >= state.plugins.plugins.size()) continue;
    TaskPlugin& p = state.plugins.plugins[kept.index];
    if (const std::optional<fs::path> file = plugin_yes_file(p.plugin.real_folder, state.options.home_folder)) {
      // Putting back can fail too; a pin file left out only asks again.
      if (!kept.text || !files::write_private_file(*file, *kept.text)) {
        std::error_code ec;
        fs::remove(*file, ec);
      }
    }
    p.state = kept.state;
  }
}

Environment plugin_environment(const Environment& from, const fs::path& project, const fs::path& plugin_root) {
  Environment env;
  for (const auto& [name, value] : from)
    if (!(name.size() >= 7 && name.starts_with("TOVRIN_"))) env.emplace(name, value);
  env["TOVRIN_PROJECT_DIR"] = project.string();
  env["CLAUDE_PROJECT_DIR"] = project.string();
  env["TOVRIN_PLUGIN_ROOT"] = plugin_root.string();
  env["CLAUDE_PLUGIN_ROOT"] = plugin_root.string();
  return env;
}

std::string plugin_command_input(const TurnState& state, const PluginCommand& command, std::string_view arguments) {
  json::Json input = json::Json::object();
  input["arguments"] = std::string(arguments);
  input["command"] = command.name;
  input["folder"] = to_valid_utf8(state.folder.string());
  input["model"] = state.model;
  // The plain words every view of a task uses, never the host's display words.
  std::string place;
  if (state.options.place) place = model_place_words(*state.options.place);
  if (place.empty() && state.options.on_public_network) place = "public network";
  input["place"] = place;
  input["plugin"] = command.plugin;
  input["task"] = state.task_name ? json::Json(*state.task_name) : json::Json(nullptr);
  input["task_id"] = state.task_id;
  return input.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

Task<hooks::CappedRun> plugin_command_run(const PluginCommand& command, const fs::path& plugin_folder,
                                          const fs::path& project, std::string input, StopSignal stop) {
  hooks::CappedRunSpec spec{.command = command.command,
                            .folder = project,
                            .env = plugin_environment(current_environment(), project, plugin_folder),
                            .input = std::move(input),
                            .time_limit = command.timeout,
                            .out_cap = kPluginOutCap,
                            .err_cap = kPluginErrCap,
                            .stop = std::move(stop)};
  co_return co_await hooks::run_bash_capped(std::move(spec));
}

Task<std::variant<PluginCommandOutcome, std::string>> plugin_command_job(TurnState& state, std::string plugin,
                                                                          std::string command, std::string arguments,
                                                                          StopSignal stop) {
  // The parts anew: the plugin's files are read and compared with its pins
  // again, so a plugin changed since the yes runs nothing.
  co_await run_blocking([&state] { turn_load_project_parts(state); });
  const PluginCommand* found = nullptr;
  for (const PluginCommand& c : state.plugins.commands)
    if (c.plugin == plugin && c.name == command) {
      found = &c;
      break;
    }
  const TaskPlugin* owner = nullptr;
  for (const TaskPlugin& p : state.plugins.plugins)
    if (p.plugin.name == plugin) {
      owner = &p;
      break;
    }
  if (!found) {
    if (owner && owner->state.trust != PluginTrust::pinned)
      co_return fmt::format("the plugin {} waits for your yes on the trust screen (/trust), so its commands don't run",
                            plugin);
    co_return fmt::format("there's no command {} in a plugin {} here now", command, plugin);
  }
  const PluginCommand run_command = *found;
  const fs::path root = owner ? owner->plugin.real_folder : fs::path();
  const std::string input = plugin_command_input(state, run_command, arguments);
  turn_record(state, "plugin_command",
              json::Json{{"plugin", plugin}, {"command", command}, {"arguments", arguments}, {"outside_sandbox", true}});
  hooks::CappedRun ran = co_await plugin_command_run(run_command, root, state.folder, input, std::move(stop));
  PluginCommandOutcome out;
  out.plugin = plugin;
  out.command = command;
  out.arguments = arguments;
  out.timed_out = ran.timed_out;
  out.stopped = ran.stopped;
  out.code = ran.exit_code;
  if (ran.start_failure) {
    out.failed = "it couldn't start: " + *ran.start_failure;
  } else {
    out.millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ran.elapsed).count());
    // A command ended at its time or by the stop keeps no lines, but still
    // says when it had printed more than is kept.
    out.over = ran.out_cut;
    if (!ran.timed_out && !ran.stopped) {
      auto [lines, left_out] = output_last_lines(ran.out, 200);
      out.lines = std::move(lines);
      out.lines_left_out = left_out;
      out.error_lines = output_tail_lines(ran.err);
    }
  }
  turn_record(state, "plugin_ran",
              json::Json{{"plugin", plugin},
                         {"command", command},
                         {"code", out.code ? json::Json(*out.code) : json::Json(nullptr)},
                         {"timed_out", out.timed_out},
                         {"stopped", out.stopped},
                         {"failed", out.failed ? json::Json(*out.failed) : json::Json(nullptr)},
                         {"lines", out.lines.size() + out.lines_left_out},
                         {"millis", out.millis}});
  co_return out;
}

}  // namespace tovrin::agent::plugins
