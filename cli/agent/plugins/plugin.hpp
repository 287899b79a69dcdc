// Plugins: the folders that add commands, skills, hooks, helper kinds, MCP
// servers and views to tovrin code. Finding a task's plugins, reading each
// manifest, pinning every file of a plugin's folder, the files a plugin names
// (kept inside its folder and small), and its commands and views. All of it
// reads the file system: blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/agent/mcp/entries.hpp"
#include "cli/agent/turn/hooks_part.hpp"
#include "cli/agent/turn/plugins_part.hpp"
#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent::plugins {

/// The most files a plugin may have, and the most bytes they may hold.
inline constexpr std::size_t kPluginMostFiles = 2'000;
inline constexpr std::uint64_t kPluginMostBytes = 16'777'216;
/// The largest plugin file tovrin code reads (manifests, hooks, commands, views).
inline constexpr std::uint64_t kPluginFileMostBytes = 65'536;

/// The task's plugins and the notes for the person.
struct PluginsFound {
  std::vector<Plugin> plugins;
  std::vector<std::string> notes;
};

/// The plugins of a task: the home folder's "plugins" (the person's), then
/// ".tovrin/plugins" of each folder from the project folder down to the
/// working folder (just the working folder when it isn't inside the project).
/// The person's own win over the project's of the same name; among the
/// project's, the nearest folder wins. Never fails.
PluginsFound plugins_find(const std::filesystem::path& project, const std::filesystem::path& working,
                          const std::optional<std::filesystem::path>& home);

/// One candidate folder: a plugin, nothing (no plugin: no manifest and none
/// of the parts' names), or the sentence why it can't be read.
using ManifestRead = std::variant<Plugin, std::monostate, std::string>;
ManifestRead plugin_manifest_read(const std::filesystem::path& folder, bool yours);

/// Every file of a plugin's folder pinned, sorted by path; ".git" folders
/// are left out. Or the sentence why the files can't be pinned.
Result<std::vector<FilePin>> plugin_files_digest(const std::filesystem::path& real_folder);

/// A path named inside a plugin, resolved with links followed; the sentence
/// "{} is outside the plugin's folder" when it leads out, "{}: {}" when it
/// can't be resolved.
Result<std::filesystem::path> plugin_path_resolve(const std::filesystem::path& real_folder, std::string_view relative);

/// A plugin file's bytes: at most 64 KiB ("it's {} KB, more than tovrin code
/// reads"), else the system's words.
Result<std::string> plugin_file_bytes(const std::filesystem::path& path);
/// A plugin file's text: its bytes, which must be UTF-8.
Result<std::string> plugin_file_text(const std::filesystem::path& path);

/// The text of a plugin part named by a manifest entry: a file named by a
/// string, an object's compact JSON, the default file when there is no entry
/// (none when it doesn't exist), or why not.
Result<std::optional<std::string>> plugin_part_text(const std::filesystem::path& real_folder,
                                                    const std::optional<json::Json>& entry,
                                                    std::string_view default_file);

/// Every "${CLAUDE_PLUGIN_ROOT}", then every "${TOVRIN_PLUGIN_ROOT}", in every
/// string of the value (keys left alone) becomes the root.
void plugin_root_expand(json::Json& value, std::string_view root);

/// Whether a name is one a plugin, a command or a view may have: 1 to 64 ASCII
/// letters, digits, "-", "_" or ".", not beginning with ".".
bool plugin_name_valid(std::string_view name);

/// Any text as one line of at most 200 characters: controls out, white space
/// collapsed, cut with "…".
std::string description_line(std::string_view text);

/// A folder written for the person: relative to the project folder when it
/// lies inside it, else as `path_with_tilde` shows it under HOME ("~", "~/" and
/// the rest, or whole). Compared part by part as written (no links followed).
/// Pure but for reading HOME.
std::string path_shown_from_project(const std::filesystem::path& path, const std::filesystem::path& project);

/// What one reader gives: its parts and the problems it met.
template <class T>
struct PartsRead {
  std::vector<T> parts;
  std::vector<std::string> problems;
};

/// The plugin's commands: the programs of its commands/NAME.toml files, then
/// its prompts (commands/NAME.md, read as skills named "PLUGIN:NAME" whose
/// text is the file's; a name a program has already is left to the program),
/// and the notes of both passes in the order met.
struct PluginCommandsLoaded {
  std::vector<PluginCommand> programs;
  std::vector<Skill> prompts;
  std::vector<std::string> notes;
};
PluginCommandsLoaded plugin_commands_load(const Plugin& plugin);

/// The plugin's views, from its views/NAME.toml files.
PartsRead<PluginView> plugin_views_read(const Plugin& plugin);

/// The hooks of a plugin's hooks part (hooks/hooks.json by default), each
/// command led by the line that takes the program's own variables away and
/// names the plugin's root.
PartsRead<hooks::Hook> plugin_hooks_read(const Plugin& plugin);

/// The line before each of a plugin's hook commands.
std::string plugin_hook_prefix(const std::filesystem::path& real_folder);

/// A plugin's MCP servers (.mcp.json by default), each named "PLUGIN.SERVER",
/// read as the person's own servers are.
PartsRead<mcp::McpServerEntry> plugin_mcp_servers_read(const Plugin& plugin, const mcp::EnvLookup& lookup);

/// The skills whose folder and SKILL.md, links and ".." resolved, lie inside
/// the plugin's folder, and the others; both in their order. Blocking.
struct SkillsSplit {
  std::vector<Skill> inside;
  std::vector<Skill> outside;
};
SkillsSplit skills_inside_plugin(std::vector<Skill> skills, const Plugin& plugin);

/// A plugin's skills (skills/NAME/SKILL.md), each named "PLUGIN:NAME"; one
/// that leads out of the plugin's folder is left out with a note.
PartsRead<Skill> plugin_skills_load(const Plugin& plugin);

}  // namespace tovrin::agent::plugins
