// Helper kinds read from their files: one Markdown file with a front matter of
// KEY: VALUE lines (name, description, tools, model, maxTurns, permissionMode)
// and the kind's instructions as its body; the folders a task reads them from.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// A kind's permission mode from its front-matter value, trimmed: "plan";
/// "ask", "manual" or "default" asks first; anything else, or none, unset. Pure.
PermissionMode permission_mode_parse(const std::optional<std::string>& value);

/// One kind file read into a kind, or the refusal in the person's words.
/// A plugin's kind is named "{plugin}:{name}". Blocking.
std::variant<AgentKind, std::string> agent_kind_read(const std::filesystem::path& file, AgentKindSource source,
                                                     std::string_view plugin = {});

/// Kinds read and the refusals, in file order.
struct AgentKindsRead {
  std::vector<AgentKind> kinds;
  std::vector<std::string> refusals;
};
/// Removes every kind named `name`; the others keep their order.
void agent_drop_named(std::vector<AgentKind>& kinds, std::string_view name);
/// The kinds of `markdown_files_sorted`, in that order (a later file of a name
/// replacing an earlier one) and the refusals; a plugin's kinds are named
/// "{plugin}:{name}". Blocking.
AgentKindsRead agents_folder_read(const std::filesystem::path& folder, AgentKindSource source,
                                  std::string_view plugin = {});
/// Adds a folder's kinds and refusals: each new kind replaces every earlier one of its name.
void agents_merge(AgentKindsRead& into, AgentKindsRead folder);

/// The task's kinds: the person's own (`home`/agents), then, when the project's
/// files are used, `.claude/agents` and `.agents/agents` of each folder from
/// the root down to the working folder, each kind only when `keep` passes it.
/// Blocking.
AgentKindsRead agents_load(const std::filesystem::path& folder, const std::filesystem::path& root,
                           const std::optional<std::filesystem::path>& home, bool project_files,
                           const std::function<bool(const AgentKind&)>& keep);

/// What a new helper kind is made from.
struct AgentSpec {
  std::string name;
  std::string description;
  std::string instructions;
  std::optional<std::string> model;  // none: the task's model
  bool may_edit = false;
  bool may_run = false;
};

/// "Read", "Grep", "Glob", then "Edit", "Write" when it may edit, then "Bash"
/// when it may run.
std::vector<std::string> agent_tool_names(bool may_edit, bool may_run);
/// The file of a new kind: its front matter (name, description and model each
/// on one line, "inherit" for no model) and its trimmed instructions.
std::string agent_file_text(const AgentSpec& spec);
/// Makes `<folder>/<name>.md` for the new kind, never over an existing file: the
/// new file's path, or the refusal in the person's words. Blocking.
std::variant<std::filesystem::path, std::string> agent_make(const AgentSpec& spec, const std::filesystem::path& folder);
/// 1 to 64 bytes, each an ASCII letter, a digit, "-" or "_".
bool agent_name_valid(std::string_view name);
/// `<home>/agents`.
std::filesystem::path agents_folder_yours(const std::filesystem::path& home);
/// `<folder>/.agents/agents`.
std::filesystem::path agents_folder_project(const std::filesystem::path& folder);

/// A plugin's helper kinds (its agents/ folder), named "{plugin}:{name}", each
/// kept only while its file lies inside the plugin's folder.
AgentKindsRead plugin_agents_read(const Plugin& plugin);

/// How many helper kinds `plugin_agents_read` keeps of a plugin: what the
/// plugin's summary counts. Blocking.
std::size_t plugin_helper_kinds_count(const Plugin& plugin);

}  // namespace tovrin::agent::sprout
