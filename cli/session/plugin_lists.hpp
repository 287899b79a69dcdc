// What the session shows of its plugins: the card of a plugin command's run,
// the plugins listing, the views listing, and finding a plugin command or a
// view by the name the person typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/agent/plugins/views.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/live/live_state.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::rozadu {

using worker_events::PluginRunResult;

/// The card of one run: "/CMD ARGS, the plugin P's, ran as you, outside the
/// sandbox: SUMMARY", label "PLUGIN", and its lines. Pure.
InfoSheet command_output_card(const PluginRunResult& result);

/// The plugins listing, label "PLUGINS": each plugin, where it stands and its
/// folder, their commands, the helper kinds the task may start (dim while helpers are off)
/// and the words of where helpers stand. Pure.
InfoSheet plugins_list_item(const SessionExtensions& extensions);

/// The skills listing, label "SKILLS": each skill under the name /NAME runs
/// it (or, when a built-in command has that name, why it isn't run as one),
/// whose it is, the first 120 characters of its description and its listing
/// words; then the skills set aside, each with the way back. Pure.
InfoSheet skills_list_item(const SessionExtensions& extensions);

/// What a typed name finds (trimmed, its leading "/"s skipped, case kept):
/// the skill of that full name; else for "PLUGIN:NAME" that plugin's command;
/// else, among the commands of that name and the plugins' skills named
/// "P:NAME", the one when there is exactly one. At most one of the two is set.
struct ExtensionFound {
  const ExtensionSkill* skill = nullptr;
  const ExtensionCommandRow* command = nullptr;
};
ExtensionFound extension_lookup(const SessionExtensions& extensions, std::string_view typed);

/// The slash name a skill is offered under: none for a built-in command's
/// name; "/NAME" for a plugin's skill "P:NAME" that NAME alone finds (NAME
/// not a built-in's); else "/" and its whole name.
std::optional<std::string> skill_slash_name(const SessionExtensions& extensions, const ExtensionSkill& skill);

/// The name a plugin command is shown and typed under: "/NAME" when the bare
/// name finds it, else "/PLUGIN:NAME".
std::string extension_command_name(const SessionExtensions& extensions, const ExtensionCommandRow& command);

/// The same for the command `name` of `plugin`: "/PLUGIN:NAME" when there is none.
std::string extension_command_name_by(const SessionExtensions& extensions, std::string_view plugin,
                                      std::string_view name);

/// The completion rows of the skills and then the plugin commands whose slash
/// name, without its "/" and lower-cased, begins with `typed` lower-cased, in
/// the set's order. A skill's: its slash name, the hint "[WORDS]", "a skill, WHERE:
/// DESCRIPTION", the name and a space. A plugin command's: the name, its
/// argument hint, "the plugin P's: WORDS", the name and a space when there is
/// a hint; a command whose shown name is a built-in command's is left out.
/// Pure.
std::vector<CompletionRow> extension_commands_matching(const SessionExtensions& extensions, std::string_view typed);

/// The views listing, label "VIEWS". Pure.
InfoSheet views_list_entry(const SessionExtensions& extensions);
/// A view's shown name: its own when no other view has it, else "PLUGIN:NAME".
std::string view_display_name(const SessionExtensions& extensions, const ExtensionView& view);
/// A view's line in the views listing: "/view NAME (the plugin P's, yours): TITLE", made visible.
std::string view_listing_line(const SessionExtensions& extensions, const ExtensionView& view);

/// Pushes the skills listing (`skills`) or the plugins listing into the transcript.
void plugins_list_text(SessionState& state, bool skills);

/// The view "PLUGIN:NAME", else the one view of that name; or the notice
/// words when none is found.
std::variant<ExtensionView, std::string> view_find(const SessionExtensions& extensions, std::string_view typed);

/// One row of a view's keys panel: the key, and "LABEL: the plugin's CMD,
/// run as you" with the label made safe as the pane's texts are
/// (`display_safe_text`: controls out, characters that print nothing dropped). Pure.
std::pair<std::string, std::string> plugin_view_key_entry(const agent::plugins::ViewKey& key);

/// A view's request to run its plugin's command: refused while tovrin code
/// works, and for a command the plugin doesn't have now; else the session
/// waits for it ("running CMD, the plugin P's, as you") and the command to
/// send comes back.
std::variant<SessionCommand, std::string> plugin_command_request(SessionState& state, std::string_view plugin,
                                                                  std::string_view command, std::uint64_t now);

/// What a view is told of the task: "folder", "mode" ("plan", "ask" or "go"),
/// "place" (the words of where it runs), "task" (its name, or null) and
/// "task_id". Pure.
json::Json plugin_view_context(const SessionState& state);

/// The text shown when there are no views.
inline constexpr std::string_view kNoViewsWords =
    "no views here: a plugin shows one from its views/NAME.toml, once you say yes to the plugin; /plugins lists them";

}  // namespace tovrin::tui::rozadu
