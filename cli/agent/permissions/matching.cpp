// Site keys, rule paths, the search tool's permission test and imported entries.
#include "cli/agent/permissions/matching.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent::permissions {
namespace fs = std::filesystem;
namespace {

// `path` relative to `root` when it lies under it, component by component.
std::optional<fs::path> relative_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

bool any_pattern_covers(const std::vector<std::string>& patterns, const std::string& text) {
  for (const std::string& pattern : patterns)
    if (path_rule_matches(pattern, text, true)) return true;
  return false;
}

// An allow for "mcp__S" or "mcp__S__*" stands for a whole server; its note names S.
std::optional<std::string> whole_server_note(PermissionDecision decision, const PermissionRule& rule) {
  if (rule.kind != RuleKind::mcp || decision != PermissionDecision::allow || rule.text.size() < 5) return std::nullopt;
  const std::string_view name = rule.text;
  const std::string_view rest = name.substr(5);
  const bool whole = rest.find("__") == std::string_view::npos || (rest.size() >= 3 && name.ends_with("__*"));
  if (!whole) return std::nullopt;
  std::string_view server = name;
  while (server.starts_with("mcp__")) server.remove_prefix(5);
  while (server.ends_with("__*")) server.remove_suffix(3);
  return fmt::format("in tovrin it covers only the tools {} marks read-only and closed-world; any other asks until "
                     "you allow it alone",
                     server);
}

}  // namespace

std::string site_permission_key(std::optional<std::string_view> host) {
  if (!host) return {};
  std::string key = normalize_host_name(*host);
  if (key.size() >= 4 && key.starts_with("www.")) key.erase(0, 4);
  return key;
}

std::vector<std::string> normalize_rule_path(std::string_view path) {
  std::string text = to_valid_utf8(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t slash = std::min(text.find('/', from), text.size());
    std::string part = text.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return out;
}

bool is_package_json(std::string_view path) {
  const std::vector<std::string> segments = normalize_rule_path(path);
  return !segments.empty() && ascii_lower(segments.back()) == "package.json";
}

namespace {

// A file outside the project root, relative to the first other folder that
// holds it; none for a file in the project or in none of them.
std::optional<std::string> path_under_other_root(const SearchPermissionContext& context, const fs::path& file) {
  if (relative_under(file, context.project_root)) return std::nullopt;
  for (const fs::path& folder : context.other_folders)
    if (auto inside = relative_under(file, folder)) return to_valid_utf8(inside->native());
  return std::nullopt;
}

}  // namespace

bool path_matches_any_pattern(const SearchPermissionContext& context, const fs::path& file) {
  const std::optional<fs::path> in_project = relative_under(file, context.project_root);
  const std::string text = to_valid_utf8(in_project ? in_project->native() : file.native());
  if (any_pattern_covers(context.patterns, text)) return true;
  if (std::optional<std::string> inside = path_under_other_root(context, file))
    return any_pattern_covers(context.patterns, *inside);
  return false;
}

RuleOrMessage import_permission_rule_convert(std::string_view pattern) {
  std::string text(trim_white_space(pattern));
  for (std::size_t at = text.find(":*"); at != std::string::npos; at = text.find(":*", at + 2)) text.replace(at, 2, " *");
  const bool every = text.ends_with('*');
  std::string_view rest = text;
  while (rest.ends_with('*')) rest.remove_suffix(1);
  rest = trim_white_space_end(rest);
  if (rest.empty())
    return std::string("it names every command; tovrin code keeps how a command starts, as cargo test *, and go ahead "
                       "runs what the sandbox allows");
  if (rest.find('*') != std::string_view::npos)
    return std::string("a * before its end isn't read: tovrin code matches how a command starts");
  return parse_permission_rule(fmt::format("run {}{}", rest, every ? " *" : ""));
}

void add_imported_rule(ImportPlan& plan, PermissionDecision decision, const PermissionRule& rule,
                       std::string_view from) {
  const std::string_view word = decision_word(decision);
  if (!plan.has_project) {
    plan.not_brought.push_back(fmt::format(
        "{}: {} {}: tovrin code keeps permissions for each project, so run the import in one", from, word,
        permission_rule_text(rule)));
    return;
  }
  plan.permissions.push_back(ImportPermissionEntry{std::string(word), permission_rule_text(rule), std::string(from),
                                                   whole_server_note(decision, rule)});
}

void import_bash_permission(ImportPlan& plan, std::string_view decision, std::string_view pattern,
                            std::string_view from) {
  PermissionDecision d = PermissionDecision::allow;
  if (decision == "ask") {
    d = PermissionDecision::ask;
  } else if (decision == "deny") {
    d = PermissionDecision::deny;
  } else if (decision != "allow") {
    plan.not_brought.push_back(fmt::format("{}: bash {}: {} isn't allow, ask or deny", from, pattern, decision));
    return;
  }
  if (d == PermissionDecision::ask && trim_white_space(pattern) == "*") {
    plan.already_covered.push_back(fmt::format("{}: every command asks: ask first asks before each command already", from));
    return;
  }
  RuleOrMessage converted = import_permission_rule_convert(pattern);
  if (auto* why = std::get_if<std::string>(&converted)) {
    plan.not_brought.push_back(fmt::format("{}: {} {}: {}", from, decision_word(d), pattern, *why));
    return;
  }
  add_imported_rule(plan, d, std::get<PermissionRule>(converted), from);
}

}  // namespace tovrin::agent::permissions
