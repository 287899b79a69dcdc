// The person's permission rules: one saved answer each (allow, ask or deny) for
// how a command starts, a path pattern for reads or edits, an MCP tool, a site
// for the web-page tool or for sandboxed commands. One reader for every source
// (typed, an "always" on a card, another agent's settings) and its writer back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::agent::permissions {

/// The kinds of rule, in their fixed order.
enum class RuleKind : std::uint8_t { command = 0, read = 1, edit = 2, mcp = 3, fetch = 4, reach = 5 };

struct PermissionRule {
  RuleKind kind = RuleKind::command;
  std::string text;
  bool operator==(const PermissionRule&) const = default;
};

/// What a list of rules decides; also the list's index (allow 0, ask 1, deny 2).
enum class PermissionDecision : std::uint8_t { allow = 0, ask = 1, deny = 2 };

/// "allow", "ask" or "deny".
std::string_view decision_word(PermissionDecision decision);

/// The three ordered lists; the first matching rule of a list speaks.
struct PermissionSet {
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  std::vector<PermissionRule> deny;
};

/// A rule, or the message for the person that says what is wrong with the line.
using RuleOrMessage = std::variant<PermissionRule, std::string>;

/// Reads one line as a rule: Claude Code's shapes (Bash(...), Edit(...),
/// WebFetch(domain:...)), "mcp__SERVER__TOOL", the keywords "edit ", "write ",
/// "read ", "run ", "fetch " and "reach ", else a command prefix. Pure.
RuleOrMessage parse_permission_rule(std::string_view line);

/// The line that reads back as the same rule. Pure.
std::string permission_rule_text(const PermissionRule& rule);

/// A command prefix: words joined by single spaces, trailing "*" kept.
RuleOrMessage parse_command_rule(std::string_view text);
/// A path pattern relative to the project ("./" dropped, a leading "/" anchors).
RuleOrMessage parse_path_rule(std::string_view text, RuleKind kind);
/// A site for the web-page tool (a leading "www." dropped).
RuleOrMessage parse_site_rule(std::string_view text);
/// A site for sandboxed commands, or the word "packages".
RuleOrMessage parse_reach_rule(std::string_view text);

/// A site's canonical name ("*." kept for every name under one), or why the
/// text isn't one. `packages_allowed`: the word "packages" stands for the
/// package registries.
RuleOrMessage parse_site_name(std::string_view text, bool packages_allowed);

/// Every line of the lists read as rules; lines that don't read are passed over.
std::vector<PermissionRule> rules_from_lines(const std::vector<std::string>& lines);

}  // namespace tovrin::agent::permissions
