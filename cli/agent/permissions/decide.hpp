// Deciding one call against the person's saved rules: deny and ask first, then
// allow; commands by how each simple command starts, paths by glob, sites and
// MCP tools by name. Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/sandbox/site_names.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::agent::permissions {

/// One call as the rules see it.
struct PermissionQuery {
  RuleKind kind = RuleKind::command;
  std::string command_line;  // command
  std::string tool_name;     // mcp: "mcp__SERVER__TOOL"
  std::string site;          // fetch and reach: the site key
  // read and edit: paths inside an added folder (relative to it), and every
  // path (relative to the project inside it, else whole).
  std::vector<std::string> added_folder_paths;
  std::vector<std::string> project_paths;
};

/// The rule that spoke, written back as text, and what its list decides.
struct PermissionVerdict {
  std::string rule_text;
  bool whole_server = false;
  PermissionDecision decision = PermissionDecision::allow;
};

/// The verdict of the first deny rule, else the first ask rule, that matches;
/// else an allow verdict when allow rules cover the whole call; else none.
std::optional<PermissionVerdict> permissions_decide(const PermissionSet& set, const PermissionQuery& query);

/// The simple commands of a line (the shell-line reader's splitter, which the
/// command tools below the rules use too).
using ::tovrin::tools::split_command_segments;

/// The rule (trailing "*" and spaces dropped) equals the command or begins it
/// followed by a space.
bool command_prefix_matches(std::string_view rule, std::string_view command);

/// True for a line that allow rules may speak for, each of its simple commands
/// on its own: no command substitution, back quote or redirection anywhere, and
/// no simple command that starts with a variable assignment.
bool allow_rules_may_speak(std::string_view line);

/// A path pattern of a rule against a path relative to its root.
bool path_rule_matches(std::string_view pattern, std::string_view path, bool fold_case);

/// A rule's site against a site (the sandbox's site names hold it, as the
/// task's network proxy judges its sites by it too).
using agent::site_rule_matches;

/// An MCP rule against a tool's full name; "mcp__S" and "mcp__S__*" cover every tool of S.
bool mcp_rule_matches(std::string_view rule, std::string_view tool);

}  // namespace tovrin::agent::permissions
