// The small comparisons the permission decisions and other checks share: site
// keys, rule paths as segments, package.json files, the search tool's test of
// files kept from the model, and bringing another agent's permission entries
// into an import plan. Pure functions of their arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/permissions/rules.hpp"

namespace tovrin::agent::permissions {

/// The key site rules are kept under for an address whose host is `host`
/// (none: an address without a host, which gives the empty key): tidied as
/// `normalize_host_name` does, one leading "www." dropped. Never a port.
std::string site_permission_key(std::optional<std::string_view> host);

/// A path's normal segments: backslashes read as "/", empty and "." parts
/// dropped, ".." taking back the segment before it (or nothing), the root
/// ignored. Bytes that aren't UTF-8 become U+FFFD.
std::vector<std::string> normalize_rule_path(std::string_view path);

/// True when the path's last normal segment is "package.json" in any ASCII case.
bool is_package_json(std::string_view path);

/// What the search tool knows when it leaves out files the person's
/// permissions keep from the model unasked.
struct SearchPermissionContext {
  std::filesystem::path project_root;
  std::vector<std::string> patterns;                 // path patterns of those rules
  std::vector<std::filesystem::path> other_folders;  // the task's added folders, in order
};

/// True when a pattern of the context covers the file, as the project sees it
/// (relative to the root when under it, else whole) or, for a file outside the
/// project, relative to the first other folder that holds it. Case is ignored.
bool path_matches_any_pattern(const SearchPermissionContext& context, const std::filesystem::path& file);

/// One permission entry an import brings.
struct ImportPermissionEntry {
  std::string decision;  // "allow", "ask" or "deny"
  std::string rule;      // the rule's written form
  std::string from;      // the label of the other agent's file
  std::optional<std::string> note;
  bool operator==(const ImportPermissionEntry&) const = default;
};

/// The parts of an import plan that permission entries touch.
struct ImportPlan {
  std::vector<ImportPermissionEntry> permissions;
  std::vector<std::string> not_brought;      // each "what: why"
  std::vector<std::string> already_covered;  // each "what: how this program does it"
  bool has_project = false;
};

/// Another agent's command pattern as a command rule ("npm test:*", "git log *"),
/// or the reason it can't be one.
RuleOrMessage import_permission_rule_convert(std::string_view pattern);

/// Adds one rule under `decision` to the plan, or the reason it isn't brought
/// (no project). An allow for a whole MCP server carries a note saying what it
/// covers here.
void add_imported_rule(ImportPlan& plan, PermissionDecision decision, const PermissionRule& rule,
                       std::string_view from);

/// One entry of another agent's "bash" permission map: `decision` as written
/// ("allow", "ask" or "deny"), `pattern` how the command starts.
void import_bash_permission(ImportPlan& plan, std::string_view decision, std::string_view pattern,
                            std::string_view from);

}  // namespace tovrin::agent::permissions
