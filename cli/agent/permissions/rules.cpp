// Reading and writing permission rules.
#include "cli/agent/permissions/rules.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/permissions/glob.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent::permissions {
namespace {

constexpr std::string_view kEmpty = "a permission names a command, files or a tool: /permissions deny edit src/gen/** is one";
constexpr std::string_view kExampleSite = "docs.rs";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_'; }

bool all_of(std::string_view s, bool (*f)(char)) {
  for (char c : s)
    if (!f(c)) return false;
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

RuleOrMessage with_kind(RuleOrMessage read, RuleKind kind) {
  if (auto* rule = std::get_if<PermissionRule>(&read)) rule->kind = kind;
  return read;
}

// Step 2: NAME(INSIDE), or nothing when the text doesn't have that shape.
std::optional<RuleOrMessage> claude_shape(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0 || open + 1 == text.size() || !text.ends_with(')'))
    return std::nullopt;
  const std::string_view name = text.substr(0, open);
  if (!all_of(name, ascii_letter)) return std::nullopt;
  const std::string_view inside = trim_white_space(text.substr(open + 1, text.size() - open - 2));
  if (name == "Bash") return parse_command_rule(replace_all(std::string(inside), ":*", " *"));
  if (name == "Edit" || name == "Write" || name == "MultiEdit") return parse_path_rule(inside, RuleKind::edit);
  if (name == "Read" || name == "Grep" || name == "Glob") return parse_path_rule(inside, RuleKind::read);
  if (name == "WebFetch") {
    if (!inside.starts_with("domain:"))
      return std::string(fmt::format("WebFetch names a site as domain:{}; tovrin code keeps one site at a time",
                                     kExampleSite));
    return parse_site_rule(inside.substr(7));
  }
  return fmt::format(
      "tovrin code has no tool like Claude Code's {}: a permission names a command, files to edit or read, or an MCP "
      "server's tool",
      name);
}

RuleOrMessage mcp_rule(std::string_view text) {
  const std::string_view rest = text.substr(5);
  const std::size_t split = rest.find("__");
  const std::string_view server = rest.substr(0, split);
  const std::string_view tool = split == std::string_view::npos ? std::string_view() : rest.substr(split + 2);
  const bool good = !server.empty() && all_of(server, name_char) && (tool.empty() || tool == "*" || all_of(tool, name_char));
  if (!good)
    return fmt::format("{} isn't an MCP tool's name: mcp__SERVER__TOOL, or mcp__SERVER for every tool of a server", text);
  return PermissionRule{RuleKind::mcp, std::string(text)};
}

}  // namespace

std::string_view decision_word(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::allow: return "allow";
    case PermissionDecision::ask: return "ask";
    case PermissionDecision::deny: return "deny";
  }
  return "deny";
}

RuleOrMessage parse_command_rule(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string_view base = joined;
  while (base.ends_with('*')) base.remove_suffix(1);
  if (trim_white_space(base).empty()) return std::string("a command permission names how the command starts, as cargo test *");
  return PermissionRule{RuleKind::command, std::move(joined)};
}

RuleOrMessage parse_path_rule(std::string_view text, RuleKind kind) {
  std::string_view pattern = trim_white_space(text);
  if (pattern.starts_with("./")) pattern.remove_prefix(2);
  if (pattern.empty() || pattern == "/") return std::string("a path permission names files, as src/gen/** or *.lock");
  bool up = pattern.starts_with('~');
  for (std::size_t from = 0; !up && from <= pattern.size();) {
    const std::size_t slash = std::min(pattern.find('/', from), pattern.size());
    up = pattern.substr(from, slash - from) == "..";
    from = slash + 1;
  }
  if (up) return fmt::format("{} is outside the project; tovrin code only reads and changes files in it", pattern);
  std::string_view unanchored = pattern;
  while (unanchored.starts_with('/')) unanchored.remove_prefix(1);
  if (!PathGlob::compile(unanchored, false)) return fmt::format("{} isn't a pattern tovrin code can read", pattern);
  return PermissionRule{kind, std::string(pattern)};
}

RuleOrMessage parse_site_name(std::string_view text, bool packages_allowed) {
  std::expected<std::string, std::string> site = permission_site_parse(text, packages_allowed);
  if (!site) return std::move(site).error();
  return PermissionRule{RuleKind::fetch, std::move(*site)};
}

RuleOrMessage parse_site_rule(std::string_view text) {
  RuleOrMessage read = parse_site_name(text, false);
  if (auto* rule = std::get_if<PermissionRule>(&read)) {
    if (rule->text.starts_with("www.")) rule->text.erase(0, 4);
    rule->kind = RuleKind::fetch;
  }
  return read;
}

RuleOrMessage parse_reach_rule(std::string_view text) { return with_kind(parse_site_name(text, true), RuleKind::reach); }

RuleOrMessage parse_permission_rule(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return std::string(kEmpty);
  if (auto shaped = claude_shape(text)) return std::move(*shaped);
  if (text.size() >= 5 && text.starts_with("mcp__")) return mcp_rule(text);
  if (text.starts_with("edit ")) return parse_path_rule(text.substr(5), RuleKind::edit);
  if (text.starts_with("write ")) return parse_path_rule(text.substr(6), RuleKind::edit);
  if (text.starts_with("read ")) return parse_path_rule(text.substr(5), RuleKind::read);
  if (text.starts_with("run ")) return parse_command_rule(text.substr(4));
  if (text.starts_with("fetch ")) return parse_site_rule(text.substr(6));
  if (text.starts_with("reach ")) return parse_reach_rule(text.substr(6));
  return parse_command_rule(text);
}

std::string permission_rule_text(const PermissionRule& rule) {
  switch (rule.kind) {
    case RuleKind::command: {
      RuleOrMessage again = parse_permission_rule(rule.text);
      const auto* same = std::get_if<PermissionRule>(&again);
      return same && *same == rule ? rule.text : "run " + rule.text;
    }
    case RuleKind::read: return "read " + rule.text;
    case RuleKind::edit: return "edit " + rule.text;
    case RuleKind::mcp: return rule.text;
    case RuleKind::fetch: return "fetch " + rule.text;
    case RuleKind::reach: return "reach " + rule.text;
  }
  return rule.text;
}

std::vector<PermissionRule> rules_from_lines(const std::vector<std::string>& lines) {
  std::vector<PermissionRule> out;
  for (const std::string& line : lines) {
    RuleOrMessage read = parse_permission_rule(line);
    if (auto* rule = std::get_if<PermissionRule>(&read)) out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace tovrin::agent::permissions
