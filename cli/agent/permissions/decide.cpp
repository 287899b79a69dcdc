// Deciding one call against the saved rules.
#include "cli/agent/permissions/decide.hpp"

#include "base/text.hpp"
#include "cli/agent/permissions/glob.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent::permissions {
namespace {

bool mcp_names_whole_server(std::string_view rule) {
  if (!rule.starts_with("mcp__")) return false;
  return rule.substr(5).find("__") == std::string_view::npos || (rule.size() >= 8 && rule.ends_with("__*"));
}

// The part with its first word cut to the last piece after "/": "/bin/rm -r x" reads "rm -r x".
std::optional<std::string> last_piece_form(std::string_view part) {
  const std::size_t space = part.find(' ');
  const std::string_view first = part.substr(0, space);
  const std::size_t slash = first.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == first.size()) return std::nullopt;
  std::string out(first.substr(slash + 1));
  if (space != std::string_view::npos) {
    const std::string_view rest = trim_white_space(part.substr(space + 1));
    out += ' ';
    out += rest;
  }
  return out;
}

bool rule_speaks(const PermissionRule& rule, const PermissionQuery& q) {
  if (rule.kind != q.kind) return false;
  switch (q.kind) {
    case RuleKind::command:
      for (const std::string& part : split_command_segments(q.command_line)) {
        if (command_prefix_matches(rule.text, part)) return true;
        if (auto last = last_piece_form(part); last && command_prefix_matches(rule.text, *last)) return true;
      }
      return false;
    case RuleKind::mcp: return mcp_rule_matches(rule.text, q.tool_name);
    case RuleKind::fetch:
    case RuleKind::reach: return site_rule_matches(rule.text, q.site);
    case RuleKind::read:
    case RuleKind::edit:
      for (const auto* list : {&q.added_folder_paths, &q.project_paths})
        for (const std::string& path : *list)
          if (path_rule_matches(rule.text, path, true)) return true;
      return false;
  }
  return false;
}

PermissionVerdict verdict_of(const PermissionRule& rule, PermissionDecision decision) {
  return PermissionVerdict{permission_rule_text(rule), rule.kind == RuleKind::mcp && mcp_names_whole_server(rule.text),
                           decision};
}

const PermissionRule* first_allow(const PermissionSet& set, RuleKind kind, auto&& matches) {
  for (const PermissionRule& rule : set.allow)
    if (rule.kind == kind && matches(rule)) return &rule;
  return nullptr;
}

std::optional<PermissionVerdict> allow_verdict(const PermissionSet& set, const PermissionQuery& q) {
  const PermissionRule* found = nullptr;
  switch (q.kind) {
    case RuleKind::command: {
      // Allow rules speak for a line only when each of its simple commands is
      // allowed on its own; a line that substitutes, redirects or sets a
      // variable first could do more than its words say, so none speaks for it.
      if (!allow_rules_may_speak(q.command_line)) return std::nullopt;
      const std::vector<std::string> parts = split_command_segments(q.command_line);
      if (parts.empty()) return std::nullopt;
      for (const std::string& part : parts)
        if (!first_allow(set, RuleKind::command, [&](const PermissionRule& r) { return command_prefix_matches(r.text, part); }))
          return std::nullopt;
      found = first_allow(set, RuleKind::command,
                          [&](const PermissionRule& r) { return command_prefix_matches(r.text, parts.front()); });
      break;
    }
    case RuleKind::mcp:
      found = first_allow(set, RuleKind::mcp, [&](const PermissionRule& r) { return mcp_rule_matches(r.text, q.tool_name); });
      break;
    case RuleKind::fetch:
    case RuleKind::reach:
      found = first_allow(set, q.kind, [&](const PermissionRule& r) { return site_rule_matches(r.text, q.site); });
      break;
    case RuleKind::read:
    case RuleKind::edit: {
      if (q.project_paths.empty()) return std::nullopt;
      const std::string& first = q.project_paths.front();
      found = first_allow(set, q.kind, [&](const PermissionRule& r) { return path_rule_matches(r.text, first, false); });
      if (!found) return std::nullopt;
      for (const std::string& path : q.project_paths)
        if (!first_allow(set, q.kind, [&](const PermissionRule& r) { return path_rule_matches(r.text, path, false); }))
          return std::nullopt;
      break;
    }
  }
  if (!found) return std::nullopt;
  return verdict_of(*found, PermissionDecision::allow);
}

}  // namespace

bool command_prefix_matches(std::string_view rule, std::string_view command) {
  std::string_view base = trim_white_space(rule);
  while (base.ends_with('*')) base.remove_suffix(1);
  base = trim_white_space_end(base);
  if (base.empty()) return false;
  return command == base || (command.size() > base.size() && command.starts_with(base) && command[base.size()] == ' ');
}

bool allow_rules_may_speak(std::string_view line) {
  if (line.find_first_of("<>`") != std::string_view::npos || line.find("$(") != std::string_view::npos) return false;
  // A leading NAME=value changes what the command does (PATH=., LD_PRELOAD=…).
  for (const std::string& part : split_command_segments(line)) {
    const std::string_view first = std::string_view(part).substr(0, part.find_first_of(" \t"));
    const std::size_t eq = first.find('=');
    if (eq != std::string_view::npos && eq != 0) return false;
  }
  return true;
}

bool path_rule_matches(std::string_view pattern, std::string_view path, bool fold_case) {
  while (path.starts_with("./")) path.remove_prefix(2);
  const bool anchored = pattern.starts_with('/');
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  if (pattern.empty()) return false;
  const bool folder = pattern.ends_with('/');
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  std::string base(pattern);
  if (!anchored && base.find('/') == std::string::npos) base = "**/" + base;
  if (path_glob_matches(base + "/**", path, fold_case)) return true;
  return !folder && path_glob_matches(base, path, fold_case);
}

bool mcp_rule_matches(std::string_view rule, std::string_view tool) {
  if (rule == tool) return true;
  if (!mcp_names_whole_server(rule)) return false;
  std::string prefix(rule);
  if (prefix.ends_with("__*")) prefix.resize(prefix.size() - 3);
  prefix += "__";
  return tool.starts_with(prefix);
}

std::optional<PermissionVerdict> permissions_decide(const PermissionSet& set, const PermissionQuery& query) {
  for (const auto& [list, decision] : {std::pair{&set.deny, PermissionDecision::deny}, std::pair{&set.ask, PermissionDecision::ask}})
    for (const PermissionRule& rule : *list)
      if (rule_speaks(rule, query)) return verdict_of(rule, decision);
  return allow_verdict(set, query);
}

}  // namespace tovrin::agent::permissions
