// The pieces the import's readers share: reading the other agent's files
// safely, showing paths, the secret tests and the conversion of one MCP server
// entry, and the readers of each kind of setup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/import/plan.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/sandbox/secret_words.hpp"

namespace tovrin::agent::imports {

// ---- files ----

/// The largest file of a skill that is copied: 1 MiB.
inline constexpr std::uintmax_t kLargestSkillFile = 1048576;

/// A file's text when it is a regular file (links followed) of at most 4 MiB,
/// valid UTF-8, and neither its name nor the name of the file a link leads to
/// reads as a credentials file; else nothing, without a word.
std::optional<std::string> import_read_small_file(const std::filesystem::path& path);
/// The text with comments and trailing commas taken out, strings kept whole.
std::string jsonc_strip(std::string_view text);
/// A JSON file that may hold comments; a file that is there but isn't JSON adds
/// one `left` text naming only the line and column of the fault.
std::optional<json::Json> import_read_jsonc(const std::filesystem::path& path, std::string_view shown,
                                            std::vector<std::string>& left);
/// How a JSON parse error is told without any of the file's text: "line L, column C".
std::string json_error_place(std::string_view text, const Error& error);
/// This program's own JSON file; an empty object when there is nothing usable.
json::Json json_value_from_file(const std::filesystem::path& path);
/// opencode.json in the folder, else opencode.jsonc, else nothing.
std::optional<std::filesystem::path> opencode_config_file(const std::filesystem::path& folder);
/// A path as the plan shows it: relative inside the project, else `path_with_tilde`
/// under the places' home folder ("~", "~/…", or whole).
std::string tilde_path(const std::filesystem::path& path, const ImportPlaces& places);
/// tilde_path of the program's home with "/" and `name` after it.
std::string tovrin_home_shown(const ImportPlaces& places, std::string_view name);

// ---- secrets ----

/// The notes one server's conversion writes.
struct SecretNotes {
  std::string server;
  std::vector<std::string> notes;
};
using ConfigOrReason = std::variant<json::Json, std::string>;
ConfigOrReason mcp_entry_convert(const json::Json& entry, SecretNotes& notes);
std::string url_without_secrets(SecretNotes& notes, std::string_view url);
std::string header_value_convert(SecretNotes& notes, std::string_view name, std::string_view value);
std::string env_value_convert(SecretNotes& notes, std::string_view name, std::string_view value);
using agent::address_has_credentials;
using agent::env_reference_name;
using agent::name_looks_secret;
using agent::value_looks_like_token;
std::string env_name_from_parts(const std::vector<std::string_view>& parts);
/// Whether a file must never be opened or copied: credentials and the like.
bool secret_file_name(const std::filesystem::path& path);

// ---- readers ----

void import_mcp_server_entry(PlanDraft& draft, std::string_view name, const json::Json& entry, std::string_view shown,
                             bool project);
void import_skills_folder(PlanDraft& draft, const std::filesystem::path& folder, bool project);
void import_commands_folder(PlanDraft& draft, const std::filesystem::path& folder, bool project);
void agent_kinds_import(PlanDraft& draft, const std::filesystem::path& folder, bool project);
void rules_import_file_item(PlanDraft& draft, const std::filesystem::path& source, const std::filesystem::path& dest);
/// One rule of Claude Code's permission lists as this program's rule, or the
/// reason it isn't brought.
permissions::RuleOrMessage import_claude_rule_convert(std::string_view rule);
/// One brought rule; named in `left` when there is no project.
void import_permission_add(PlanDraft& draft, permissions::PermissionDecision decision,
                           const permissions::PermissionRule& rule, std::string_view shown);
void import_opencode_bash_rule(PlanDraft& draft, std::string_view decision, std::string_view pattern,
                               std::string_view shown);

void import_claude_code(PlanDraft& draft);
void import_codex(PlanDraft& draft);
void import_opencode(PlanDraft& draft);

// ---- settling ----

std::string planned_change_what(const ImportChange& change, const ImportPlaces& places);
std::string skill_file_from_prompt(std::string_view name, std::string_view description, std::string_view text);
/// Duplicates merged, then each change new, already there or replacing.
void import_settle(PlanDraft& draft, ImportPlan& plan);

}  // namespace tovrin::agent::imports

namespace tovrin::agent::imports {
/// Whether the change belongs to the project (a project's hook, skill, prompt
/// or helper kind, and every permission).
bool import_change_needs_project(const ImportChange& change);
/// Where each kind of change goes.
std::filesystem::path import_skill_folder(const ImportPlaces& places, std::string_view name, bool project);
std::filesystem::path import_kind_file(const ImportPlaces& places, std::string_view name, bool project);
std::filesystem::path import_hooks_file(const ImportPlaces& places, bool project);
std::filesystem::path import_servers_file(const ImportPlaces& places);
}  // namespace tovrin::agent::imports
