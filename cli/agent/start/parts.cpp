// Gathering a task's project parts against the trust answers, and the yes to them.
#include "cli/agent/start/parts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/trust_yes.hpp"
#include "cli/agent/plugins/run.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/rules_files/rules_files.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/trust/project.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

}  // namespace

events::Trust trust_event_of(const FolderTrust& trust) {
  events::Trust event;
  event.trusted = trust.all_pinned();
  for (const TrustEntry& e : trust.entries)
    event.files.push_back(TrustItem{std::string(trust_item_kind_text(e.kind)), e.path, e.skill,
                                    std::string(trust_state_word(e.state)), e.plugin, e.server});
  return event;
}

void turn_load_project_parts(TurnState& state) {
  if (state.options.bare) return;
  const fs::path top = find_git_root(state.folder);
  state.trust = load_folder_trust(state.folder, state.options.home_folder);
  std::vector<std::pair<std::string, std::string>> notes;
  // Plugins: every one found is listed; only a pinned one's parts are used.
  std::vector<std::pair<std::string, std::string>> plugin_notes;
  plugins::PluginExtras extras = plugins::plugins_load(state, plugin_notes, sprout::plugin_helper_kinds_count);
  SkillsFolder found = skills_load_all(state.folder, top, state.options.home_folder, state.project_trust,
                                       [](const std::filesystem::path& folder, bool yours) {
                                         return skills_load_folder(folder, yours);
                                       });
  std::erase_if(found.skills, [&](const Skill& skill) {
    return !skill_use_allowed(state.trust, notes, SkillSource{skill.name, skill.folder, skill.yours});
  });
  for (Skill& skill : extras.skills) {
    skill_drop_named(found.skills, skill.name);
    found.skills.push_back(std::move(skill));
  }
  turn_skills_place(state, std::move(found.skills));
  // Helper kinds are held like skills: a project's only while its file is pinned as it is.
  sprout::AgentKindsRead kinds = sprout::agents_load(
      state.folder, top, state.options.home_folder, state.project_trust, [&](const AgentKind& kind) {
        return helper_kind_use_allowed(state.trust, notes, kind.name, kind.file, false);
      });
  for (const TaskPlugin& p : state.plugins.plugins)
    if (p.state.trust == PluginTrust::pinned) sprout::agents_merge(kinds, sprout::plugin_agents_read(p.plugin));
  state.agents = std::move(kinds.kinds);
  // A kind file that can't be read is kept with the task, not told at every gathering.
  state.agent_problems = std::move(kinds.refusals);
  for (auto& n : plugin_notes) notes.push_back(std::move(n));
  state.hooks.plugins = std::move(extras.hooks);
  for (std::string& n : plugins::plugin_servers_place(state, std::move(extras.servers))) notes.emplace_back(n, n);
  const bool first = !state.project_parts_loaded;
  state.project_parts_loaded = true;
  // The first gathering after the start keeps the skills' own problems as shown; later ones tell them.
  std::vector<std::pair<std::string, std::string>> shown;
  // Each problem is made from a file of a plugin, skill or kind: its words pass the cleaner.
  for (std::string& problem : found.problems) {
    problem = outside_line(problem);
    if (first) shown.emplace_back(problem, problem);
    else notes.emplace_back(problem, problem);
  }
  for (auto& [label, text] : notes) {
    text = outside_line(text);
    const bool told_before = std::find(state.notes_shown.begin(), state.notes_shown.end(),
                                       std::pair<std::string, std::string>{label, text}) != state.notes_shown.end();
    const bool told_now = std::any_of(shown.begin(), shown.end(), [&](const auto& s) { return s.first == label; });
    if (!told_before && !told_now) turn_emit(state, turn_note_info(text));
    shown.emplace_back(std::move(label), std::move(text));
  }
  state.notes_shown = std::move(shown);
}

void rules_follow_trust(TurnState& state) {
  state.rules.project_trusted = state.project_trust;
  const fs::path project = state.folder;
  // Asked by the path the pins keep, as the folder shows it ("../shared.md").
  state.rules.import_question = [pins = state.trust.pins, project](const fs::path&, const fs::path& file) {
    return import_pinned(pins, display_path_from_folder(project, file), file);
  };
}

void turn_trust_notify(TurnState& state) {
  if (state.trust_told || state.options.bare) return;
  events::Trust event = trust_event_of(state.trust);
  // Whether the task uses the folder's own files is the task's trust switch, not
  // whether each file is pinned now: a yes, or a folder that had none at the start.
  event.trusted = state.project_trust;
  // Plugins keep a yes of their own: each one that waits for it is listed too
  // (the flag stays the switch: the gathering has told the person of each).
  for (const TaskPlugin& p : state.plugins.plugins) {
    if (p.state.trust != PluginTrust::fresh && p.state.trust != PluginTrust::changed) continue;
    event.files.push_back(TrustItem{"plugin", to_valid_utf8(p.plugin.folder.string()), std::nullopt,
                                    p.state.trust == PluginTrust::fresh ? "new" : "changed", p.plugin.name,
                                    std::nullopt});
  }
  if (event.files.empty()) return;
  state.trust_told = true;
  turn_emit(state, std::move(event));
}

void turn_trust_note_use(TurnState& state, const std::vector<std::string>& paths) {
  if (paths.empty() || !state.project_trust) return;
  (void)pin_used_files(state.trust, paths);
}

Result<std::string> trust_folder_parts(TurnState& state) {
  if (state.options.bare) return fail("this task runs bare: no rules files, skills, hooks or MCP servers");
  // The plugins that wait are pinned first; one that can't be ends the yes,
  // and a yes that ends keeps none of what it had pinned.
  const plugins::PluginPinsBefore before = plugins::plugins_pins_before(state);
  Result<std::vector<std::string>> pinned = plugins::plugins_pin_waiting(state);
  if (!pinned) {
    plugins::plugins_pins_put_back(state, before);
    return fail(pinned.error().text());
  }
  const std::string plugin_words = plugins::plugin_names_words(*pinned);
  if (state.trust.entries.empty()) {
    if (plugin_words.empty()) return fail(std::string(kNoOwnParts));
    turn_load_project_parts(state);
    return plugin_words;
  }
  if (std::optional<std::string> failed = trust_accept_waiting(state.trust)) {
    plugins::plugins_pins_put_back(state, before);
    return fail(*failed);
  }
  state.project_trust = true;
  // With the yes the project's rules files are read at once.
  rules_follow_trust(state);
  const RulesText rules = turn_rules_take(state);
  if (rules.cut_note) turn_emit(state, turn_note_info(*rules.cut_note));
  for (const std::string& text : rules.notes) turn_emit(state, turn_note_info(text));
  auto first_pinned = [&](TrustKind kind) -> std::optional<std::string> {
    for (const TrustEntry& e : state.trust.entries)
      if (e.kind == kind && e.state == TrustState::pinned) return e.sha256;
    return std::nullopt;
  };
  const std::optional<std::string> hooks_read =
      state.hooks.project ? std::optional<std::string>(state.hooks.project->digest) : std::nullopt;
  if (hooks_read == first_pinned(TrustKind::hooks) && hooks_read) (void)hooks::keep_hooks_file_yes(state);
  const std::optional<std::string> mcp_read =
      state.mcp_project.file ? std::optional<std::string>(state.mcp_project.sha256) : std::nullopt;
  if (mcp_read == first_pinned(TrustKind::mcp) && mcp_read) (void)mcp_json_yes_store(state.mcp_project);
  turn_record(state, "trusted", json::Json{{"files", state.trust.entries.size()}});
  const std::string summary = trust_pins_summary(state.trust.entries);
  turn_load_project_parts(state);
  if (!plugin_words.empty()) return fmt::format("{}, and {}", summary, plugin_words);
  return summary;
}

}  // namespace tovrin::agent
