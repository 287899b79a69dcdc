// The plugins' card and listings in the transcript, and the lookups of what
// the person typed.
#include "cli/session/plugin_lists.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/session/task_commands.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/hidden_chars.hpp"
#include "cli/session/slash_table.hpp"
#include "cli/session/view_pane.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string plugin_seconds(std::uint64_t ms) { return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0); }

// Text of a plugin's own, made visible and kept to one line.
std::string plugin_visible(std::string_view text) { return reveal_hidden_chars(outside_text(text)); }

}  // namespace

InfoSheet command_output_card(const PluginRunResult& r) {
  const std::string secs = plugin_seconds(r.elapsed_ms);
  std::string summary;
  if (r.outcome) summary = *r.outcome;
  else if (r.timed_out) summary = fmt::format("it ran past its time and was ended, after {} s", secs);
  else if (r.stopped) summary = "you stopped it";
  else if (r.exit_code) summary = fmt::format("exit {}, {} s", *r.exit_code, secs);
  else summary = fmt::format("ended by a signal, {} s", secs);
  InfoSheet item;
  item.label = "PLUGIN";
  item.text = plugin_visible(fmt::format("/{}{}, the plugin {}'s, ran as you, outside the sandbox: {}", r.command,
                                         r.arguments && !r.arguments->empty() ? " " + *r.arguments : "", r.plugin,
                                         summary));
  for (const std::string& line : r.output_lines) item.lines.emplace_back(plugin_visible(line), false);
  if (r.left_out_lines != 0) item.lines.emplace_back(fmt::format("{} more lines left out", r.left_out_lines), true);
  if (r.output_cut) item.lines.emplace_back("it printed more than 64 KB: the rest was let go", true);
  const bool clean_end = r.exit_code == 0 && !r.outcome && !r.timed_out && !r.stopped;
  if (!clean_end && !r.error_lines.empty()) {
    item.lines.emplace_back("what it wrote to its standard error:", true);
    for (const std::string& line : r.error_lines) item.lines.emplace_back(plugin_visible(line), true);
  }
  if (item.lines.empty()) item.lines.emplace_back("(it printed nothing)", true);
  return item;
}

ExtensionFound extension_lookup(const SessionExtensions& ext, std::string_view typed) {
  std::string_view name = trim_white_space(typed);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return {};
  for (const ExtensionSkill& s : ext.skills)
    if (s.name == name) return {&s, nullptr};
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos)
    for (const ExtensionCommandRow& c : ext.commands)
      if (c.plugin == name.substr(0, colon) && c.name == name.substr(colon + 1)) return {nullptr, &c};
  // A bare name: one command or one plugin's skill of it, never a guess between two.
  ExtensionFound found;
  std::size_t commands = 0, skills = 0;
  for (const ExtensionCommandRow& c : ext.commands)
    if (c.name == name) found.command = &c, ++commands;
  for (const ExtensionSkill& s : ext.skills)
    if (const std::size_t colon = s.name.find(':'); colon != std::string::npos && s.name.substr(colon + 1) == name)
      found.skill = &s, ++skills;
  if (commands == 1 && skills == 0) return {nullptr, found.command};
  if (commands == 0 && skills == 1) return {found.skill, nullptr};
  return {};
}

std::optional<std::string> skill_slash_name(const SessionExtensions& ext, const ExtensionSkill& skill) {
  if (is_builtin_command(skill.name)) return std::nullopt;
  if (const std::size_t colon = skill.name.find(':'); colon != std::string::npos) {
    const std::string_view bare = std::string_view(skill.name).substr(colon + 1);
    if (!is_builtin_command(bare) && extension_lookup(ext, bare).skill == &skill) return "/" + std::string(bare);
  }
  return "/" + skill.name;
}

std::string extension_command_name(const SessionExtensions& ext, const ExtensionCommandRow& command) {
  if (extension_lookup(ext, command.name).command == &command) return "/" + command.name;
  return fmt::format("/{}:{}", command.plugin, command.name);
}

std::string extension_command_name_by(const SessionExtensions& ext, std::string_view plugin, std::string_view name) {
  for (const ExtensionCommandRow& c : ext.commands)
    if (c.plugin == plugin && c.name == name) return extension_command_name(ext, c);
  return fmt::format("/{}:{}", plugin, name);
}

std::vector<CompletionRow> extension_commands_matching(const SessionExtensions& ext, std::string_view typed) {
  const std::string q = completion_lowered(typed);
  std::vector<CompletionRow> out;
  // The task's skills first, each run as /NAME and the words after it.
  for (const ExtensionSkill& skill : ext.skills) {
    const std::optional<std::string> slash = skill_slash_name(ext, skill);
    if (!slash) continue;  // a built-in command's name runs the command
    const std::string name = plugin_visible(*slash);
    if (!completion_lowered(std::string_view(name).substr(1)).starts_with(q)) continue;
    CompletionRow item;
    item.name = name;
    item.hint = "[WORDS]";
    item.help = fmt::format("a skill, {}: {}", plugin_visible(skill.where), plugin_visible(skill.description));
    item.text = name + " ";
    item.runs_as_is = true;
    out.push_back(std::move(item));
  }
  for (const ExtensionCommandRow& c : ext.commands) {
    const std::string name = extension_command_name(ext, c);
    // A bare name the session keeps for its own command would run that
    // command: such a plugin command is not offered.
    if (is_builtin_command(std::string_view(name).substr(1))) continue;
    if (!completion_lowered(std::string_view(name).substr(1)).starts_with(q)) continue;
    CompletionRow item;
    item.name = name;
    item.hint = c.argument_hint ? plugin_visible(*c.argument_hint) : std::string();
    item.help = fmt::format("the plugin {}'s: {}", c.plugin, c.description ? plugin_visible(*c.description) : "");
    item.text = item.hint.empty() ? name : name + " ";
    item.runs_as_is = true;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// The helper kinds the task may start, dim while helpers are off, and the
// words of where helpers stand.
void helper_kind_lines(InfoSheet& item, const SessionExtensions& ext) {
  for (const agent::AgentKindSummary& k : ext.kinds) {
    const std::string whose = k.source_words == "yours" ? std::string("your") : k.source_words;
    const std::string_view may = agent::kind_rights_words(agent::KindRights{k.changes_files, k.runs_commands});
    item.lines.emplace_back(plugin_visible(fmt::format("{}: {} helper kind, which {}{}", k.name, whose, may,
                                                       k.description.empty() ? "" : ": " + k.description)),
                            !ext.helpers_on);
  }
  if (!ext.helpers_words.empty()) item.lines.emplace_back(plugin_visible(ext.helpers_words), true);
}

// The skills view's rows (a set-aside skill dim, with its uses) and the
// plugins' notes.
void skill_row_and_note_lines(InfoSheet& item, const SessionExtensions& ext) {
  for (const ExtensionSkillRow& row : ext.skill_rows)
    item.lines.emplace_back(plugin_visible("the skill " + row.line), row.set_aside);
  for (const std::string& note : ext.notes) item.lines.emplace_back(plugin_visible(note), true);
}

}  // namespace

InfoSheet plugins_list_item(const SessionExtensions& ext) {
  InfoSheet item;
  item.label = "PLUGINS";
  if (ext.plugins.empty()) {
    item.text = "no plugins: a plugin is a folder you put in ~/.tovrin/plugins/ or this project's .tovrin/plugins/; "
                "Claude Code's layout works too";
    skill_row_and_note_lines(item, ext);
    helper_kind_lines(item, ext);
    return item;
  }
  std::size_t used = 0;
  for (const ExtensionPlugin& p : ext.plugins) {
    used += p.trust == 0;
    std::string trust;
    switch (p.trust) {
      case 0: trust = "used"; break;
      case 1: trust = "waits for your yes on the trust screen (/trust)"; break;
      case 2: trust = "changed since your yes, so it waits for it again (/trust)"; break;
      default: trust = "not used: " + p.reason; break;
    }
    std::string line = fmt::format("{}{} ({}{}{}): {}", p.name, p.version ? " " + *p.version : "",
                                   p.yours ? "yours" : "this project's", p.claude_layout ? ", Claude Code's layout" : "",
                                   p.folder.empty() ? std::string() : ", in " + p.folder, trust);
    if (!p.parts.empty()) {
      std::string parts;
      for (const std::string& part : p.parts) parts += (parts.empty() ? "" : ", ") + part;
      line += "; " + parts;
    }
    item.lines.emplace_back(plugin_visible(line), p.trust != 0);
  }
  for (const ExtensionCommandRow& c : ext.commands) {
    // A skill of the command's own name takes /NAME: the line says whose it is.
    const bool skills_name = c.name.find(':') == std::string::npos &&
                             std::any_of(ext.skills.begin(), ext.skills.end(),
                                         [&](const ExtensionSkill& skill) { return skill.name == c.name; });
    item.lines.emplace_back(plugin_visible(fmt::format("{}{}: the plugin {}'s command{}{}", extension_command_name(ext, c),
                                                       c.argument_hint ? " " + *c.argument_hint : "", c.plugin,
                                                       c.description ? ", " + *c.description : "",
                                                       skills_name ? fmt::format("; /{} is a skill's", c.name) : "")),
                            false);
  }
  skill_row_and_note_lines(item, ext);
  helper_kind_lines(item, ext);
  item.lines.emplace_back(
      "Their programs run as you, outside the sandbox, after your yes; what they print has its escape sequences taken "
      "out",
      true);
  item.text = fmt::format("{} {}, {} used", ext.plugins.size(), ext.plugins.size() == 1 ? "plugin" : "plugins", used);
  return item;
}

InfoSheet skills_list_item(const SessionExtensions& ext) {
  InfoSheet item;
  item.label = "SKILLS";
  if (ext.skills.empty() && ext.set_aside.empty()) {
    item.text = "no skills here: a skill is a folder with a SKILL.md, in this project's .agents/skills/ or your "
                "~/.tovrin/skills/";
    return item;
  }
  for (const ExtensionSkill& skill : ext.skills) {
    std::string description = first_chars(skill.description, 120);
    if (skill.step_note) description += " \u00b7 " + *skill.step_note;
    const std::optional<std::string> shown = skill_slash_name(ext, skill);
    const std::string line =
        shown ? fmt::format("{} ({}): {}", *shown, skill.origin, description)
              : fmt::format("{} ({}): hidden by tovrin' own /{}, so it isn't run as a command; tovrin code still reads "
                            "it when it fits: {}",
                            skill.name, skill.origin, skill.name, description);
    item.lines.emplace_back(plugin_visible(line), false);
  }
  for (const ExtensionSetAside& skill : ext.set_aside)
    item.lines.emplace_back(plugin_visible(fmt::format("{} ({}): set aside{}; /skills restore {} lists it again",
                                                       skill.name, skill.origin,
                                                       skill.reason.empty() ? "" : ", " + skill.reason, skill.name)),
                            false);
  item.text = fmt::format("{} {}: tovrin code reads one when it fits, and /NAME runs one now", ext.skills.size(),
                          ext.skills.size() == 1 ? "skill" : "skills");
  return item;
}

std::variant<ExtensionView, std::string> view_find(const SessionExtensions& ext, std::string_view typed) {
  const std::string_view word = trim_white_space(typed);
  if (ext.views.empty()) return std::string(kNoViewsWords);
  for (const ExtensionView& v : ext.views)
    if (fmt::format("{}:{}", v.plugin, v.name) == word) return v;
  std::vector<const ExtensionView*> named;
  for (const ExtensionView& v : ext.views)
    if (v.name == word) named.push_back(&v);
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) {
    std::string all;
    for (const ExtensionView* v : named) all += fmt::format("{}{}:{}", all.empty() ? "" : " or /view ", v->plugin, v->name);
    return fmt::format("two plugins have a view {}: /view {}", outside_line(word), all);
  }
  return fmt::format("there's no view {}: /view lists them", outside_line(word));
}

InfoSheet views_list_entry(const SessionExtensions& ext) {
  InfoSheet item;
  item.label = "VIEWS";
  if (ext.views.empty()) {
    item.text = std::string(kNoViewsWords);
    return item;
  }
  item.text = fmt::format("{} from the plugins you said yes to: each runs as you, outside the sandbox, and nothing of "
                          "it goes to the model",
                          ext.views.size() == 1 ? std::string("1 view") : fmt::format("{} views", ext.views.size()));
  for (const ExtensionView& v : ext.views) item.lines.emplace_back(view_listing_line(ext, v), false);
  return item;
}

std::string view_display_name(const SessionExtensions& ext, const ExtensionView& view) {
  std::size_t same = 0;
  for (const ExtensionView& o : ext.views) same += o.name == view.name;
  return same == 1 ? view.name : fmt::format("{}:{}", view.plugin, view.name);
}

std::string view_listing_line(const SessionExtensions& ext, const ExtensionView& view) {
  return plugin_visible(fmt::format("/view {} (the plugin {}'s, {}){}", view_display_name(ext, view), view.plugin,
                                    view.yours ? "yours" : "this project's",
                                    view.description ? ": " + *view.description : ""));
}

void plugins_list_text(SessionState& state, bool skills) {
  session_push_item(state, skills ? skills_list_item(state.extensions) : plugins_list_item(state.extensions));
}

}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {

std::pair<std::string, std::string> plugin_view_key_entry(const agent::plugins::ViewKey& key) {
  // The label is the view's own text, made safe as every text of its answer is.
  return {std::string(1, key.key),
          fmt::format("{}: the plugin's {}, run as you", display_safe_text(key.label), plugin_visible(key.command))};
}

json::Json plugin_view_context(const SessionState& state) {
  json::Json context = json::Json::object();
  context["folder"] = to_valid_utf8(state.project_folder);
  context["mode"] = state.mode == 0 ? "plan" : state.mode == 2 ? "go" : "ask";
  context["place"] = agent::model_place_words(state.place_key);
  context["task"] = state.task_name ? json::Json(*state.task_name) : json::Json(nullptr);
  context["task_id"] = state.task_id;
  return context;
}

std::variant<SessionCommand, std::string> plugin_command_request(SessionState& state, std::string_view plugin,
                                                                  std::string_view command, std::uint64_t now) {
  if (session_working(state)) return std::string("that waits for tovrin code to finish: esc stops it");
  const auto& rows = state.extensions.commands;
  const bool known = std::any_of(rows.begin(), rows.end(), [&](const ExtensionCommandRow& c) {
    return c.plugin == plugin && c.name == command;
  });
  if (!known)
    return fmt::format("the plugin {} has no command {} now: /plugins says how it stands", plugin_visible(plugin),
                       plugin_visible(command));
  task_work_starts(state, fmt::format("running {}, the plugin {}'s, as you", plugin_visible(command),
                                      plugin_visible(plugin)),
                   now);
  return SessionCommand::with_text(CommandTag::RunPluginCommand, fmt::format("/{}:{}", plugin, command));
}

}  // namespace tovrin::tui::rozadu
