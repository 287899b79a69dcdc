// The hooks listed for the person, and the yes to the project's hooks file.
#include "cli/agent/hooks/trust_yes.hpp"

#include <fmt/format.h>

#include "cli/agent/hooks/held.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/trust/store.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

// A plugin's hook command starts with the lines that set its variables; only its own part is shown.
std::string_view plugin_command_shown(std::string_view command) {
  if (command.size() > 21 && command.starts_with("for v in $(compgen -e)"))
    if (std::size_t nl = command.find('\n'); nl != std::string_view::npos) return command.substr(nl + 1);
  return command;
}

}  // namespace

std::vector<std::string> hooks_listing_lines(const HooksSettings& settings) {
  std::vector<std::string> out;
  const bool allowed = settings.project && settings.project->trusted;
  auto line = [&](const Hook& hook) {
    std::string text = tools::hook_line({hook.event, hook.matcher, hook.command, hook.yours});
    if (!hook.yours && !allowed) text += ", waiting for your yes";
    if (!hook.yours && allowed && hook.folders)
      if (std::optional<UnpinnedScript> held = hook_scripts_pinned(*hook.folders, hook.command))
        text += fmt::format("{}: {}", held->problem == ScriptProblem::refused ? ", not run" : ", waiting for /trust",
                            trust_change_words(*held));
    out.push_back(std::move(text));
  };
  for (const Hook& hook : settings.yours) line(hook);
  if (settings.project)
    for (const Hook& hook : settings.project->hooks) line(hook);
  for (const Hook& hook : settings.plugins) {
    const std::string whose = hook.plugin ? fmt::format("the plugin {}'s", hook.plugin->name) : "a plugin's";
    const std::string shown(plugin_command_shown(hook.command));
    out.push_back(tools::hook_line({hook.event, hook.matcher, shown, false}, whose));
  }
  return out;
}

std::variant<std::uint64_t, std::string> keep_hooks_file_yes(TurnState& state) {
  HooksSettings& settings = state.hooks;
  if (!settings.project) {
    std::error_code ec;
    if (std::filesystem::exists(state.folder / ".tovrin" / "hooks.json", ec))
      return std::string(".tovrin/hooks.json can't be read, so there's nothing in it to say yes to");
    return std::string("this project has no .tovrin/hooks.json");
  }
  if (!settings.pin_path) return std::string(kNowhereToKeepYes);
  if (std::optional<std::string> failed =
          yes_file_write(*settings.pin_path, "folder", state.folder.native(), settings.project->digest))
    return *failed;
  settings.project->trusted = true;
  settings.project->changed = false;
  return static_cast<std::uint64_t>(settings.project->hooks.size());
}

}  // namespace tovrin::agent::hooks
