// Gathering a Claude Code setup: its settings files (hooks, permissions and the
// keys never brought), ~/.claude.json's MCP servers, the skills, commands and
// agents folders, and the rules files.
#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/import/readers.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;
namespace perm = permissions;

constexpr std::array<std::string_view, 13> kHookEvents = {
    "SessionStart", "SessionEnd",    "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
    "PermissionRequest", "Notification", "SubagentStart", "SubagentStop", "Stop", "PreCompact", "PostCompact"};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void claude_hooks(PlanDraft& draft, const Json& hooks, const std::string& shown, bool project) {
  if (!hooks.is_object()) return;
  for (const auto& [event, groups] : hooks.items()) {
    if (std::find(kHookEvents.begin(), kHookEvents.end(), event) == kHookEvents.end()) {
      draft.left.push_back(fmt::format("{}: hooks for {}: tovrin code has {} of Claude Code's events, and not this one",
                                       shown, event, kHookEvents.size()));
      continue;
    }
    if (!groups.is_array()) continue;
    for (const Json& group : groups) {
      std::optional<std::string> matcher;
      if (const std::string* m = json::string_at(group, "matcher")) matcher = *m;
      const Json* items = json::member_at(group, "hooks");
      if (!items || !items->is_array()) continue;
      for (const Json& item : *items) {
        const std::string* t = json::string_at(item, "type");
        const std::string kind = t ? *t : "command";
        const std::string* c = json::string_at(item, "command");
        const std::string command = c ? *c : "";
        if (kind != "command" || trim_white_space(command).empty()) {
          draft.left.push_back(fmt::format(
              "{}: a {} hook of the kind {}: tovrin code runs commands only, and makes no model call of a hook's", shown,
              event, kind));
          continue;
        }
        std::optional<std::uint64_t> timeout;
        if (const Json* to = json::member_at(item, "timeout"); to && to->is_number_unsigned())
          timeout = to->get<std::uint64_t>();
        else if (to && to->is_number_integer() && to->get<std::int64_t>() >= 0)
          timeout = static_cast<std::uint64_t>(to->get<std::int64_t>());
        draft.changes.push_back(HookChange{timeout, event, command, shown, matcher, project});
      }
    }
  }
}

// A project's own settings come with the project, from whoever wrote it: what
// they allow arrives as ask, and only the person's yes makes it more.
void claude_permissions(PlanDraft& draft, const Json& permissions, const std::string& shown, bool project) {
  static constexpr std::array<std::pair<std::string_view, perm::PermissionDecision>, 3> kLists = {
      {{"allow", perm::PermissionDecision::allow},
       {"ask", perm::PermissionDecision::ask},
       {"deny", perm::PermissionDecision::deny}}};
  for (const auto& [word, decision] : kLists) {
    const Json* list = json::member_at(permissions, word);
    if (!list || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (!item.is_string()) continue;
      const std::string text = item.get<std::string>();
      auto converted = import_claude_rule_convert(text);
      if (auto* why = std::get_if<std::string>(&converted)) {
        draft.left.push_back(fmt::format("{}: {} {}: {}", shown, word, text, *why));
        continue;
      }
      const auto& rule = std::get<perm::PermissionRule>(converted);
      if (decision == perm::PermissionDecision::allow && rule.kind == perm::RuleKind::read) {
        draft.already.push_back(
            fmt::format("{}: allow {}: tovrin code reads and searches the project without asking", shown, text));
        continue;
      }
      import_permission_add(draft,
                            project && decision == perm::PermissionDecision::allow ? perm::PermissionDecision::ask
                                                                                    : decision,
                            rule, shown);
    }
  }
  if (permissions.is_object())
    for (const auto& [key, value] : permissions.items())
      if (key != "allow" && key != "ask" && key != "deny")
        draft.left.push_back(fmt::format("{}: permissions.{}: tovrin code has no setting like it", shown, key));
}

void claude_settings(PlanDraft& draft, const fs::path& file, bool project) {
  const std::string shown = tilde_path(file, draft.places);
  auto value = import_read_jsonc(file, shown, draft.left);
  if (!value) return;
  if (!value->is_object()) {
    draft.left.push_back(fmt::format("{} isn't an object of settings", shown));
    return;
  }
  for (const auto& [key, v] : value->items()) {
    if (key == "$schema") continue;
    if (key == "env") {
      draft.left.push_back(fmt::format("{}: its environment values weren't copied: they may hold secrets, and tovrin "
                                       "code takes your environment as it is",
                                       shown));
    } else if (key == "enabledPlugins") {
      draft.left.push_back(fmt::format("{}: Claude Code's plugins come from its marketplaces; copy a plugin's folder "
                                       "into ~/.tovrin/plugins/ to use it, after your yes",
                                       shown));
    } else if (key == "apiKeyHelper" || key == "awsAuthRefresh" || key == "awsCredentialExport" ||
               key == "otelHeadersHelper") {
      draft.left.push_back(fmt::format("{}: {} gives a key, which tovrin never copies", shown, key));
    } else if (key == "hooks") {
      claude_hooks(draft, v, shown, project);
    } else if (key == "permissions") {
      claude_permissions(draft, v, shown, project);
    } else {
      draft.left.push_back(fmt::format("{}: {}: tovrin code has no setting like it", shown, key));
    }
  }
}

void claude_servers(PlanDraft& draft) {
  const fs::path file = draft.places.home / ".claude.json";
  const std::string shown = tilde_path(file, draft.places);
  auto value = import_read_jsonc(file, shown, draft.left);
  if (!value) return;
  if (const Json* servers = json::member_at(*value, "mcpServers"); servers && servers->is_object())
    for (const auto& [name, entry] : servers->items()) import_mcp_server_entry(draft, name, entry, shown, false);
  if (!draft.places.project) return;
  const Json* projects = json::member_at(*value, "projects");
  if (!projects || !projects->is_object()) return;
  const Json* mine = json::member_at(*projects, to_valid_utf8(draft.places.project->native()));
  if (!mine) return;
  if (const Json* servers = json::member_at(*mine, "mcpServers"); servers && servers->is_object())
    for (const auto& [name, entry] : servers->items()) import_mcp_server_entry(draft, name, entry, shown, true);
}

}  // namespace

void import_claude_code(PlanDraft& draft) {
  const fs::path& home = draft.places.home;
  const auto& project = draft.places.project;
  claude_settings(draft, home / ".claude" / "settings.json", false);
  if (project) {
    claude_settings(draft, *project / ".claude" / "settings.json", true);
    claude_settings(draft, *project / ".claude" / "settings.local.json", true);
  }
  claude_servers(draft);
  if (project && is_file(*project / ".mcp.json"))
    draft.already.push_back(".mcp.json: tovrin code reads this project's MCP servers there already, after the trust screen");
  import_skills_folder(draft, home / ".claude" / "skills", false);
  import_commands_folder(draft, home / ".claude" / "commands", false);
  agent_kinds_import(draft, home / ".claude" / "agents", false);
  if (project) {
    import_skills_folder(draft, *project / ".claude" / "skills", true);
    import_commands_folder(draft, *project / ".claude" / "commands", true);
    if (is_folder(*project / ".claude" / "agents"))
      draft.already.push_back(
          ".claude/agents: tovrin code reads this project's helper kinds there already, after the trust screen");
  }
  rules_import_file_item(draft, home / ".claude" / "CLAUDE.md", draft.places.tovrin_home / "AGENTS.md");
  if (!project) return;
  if (is_file(*project / "CLAUDE.md")) {
    if (is_file(*project / "AGENTS.md"))
      draft.left.push_back("CLAUDE.md: tovrin code reads AGENTS.md here, and CLAUDE.md only where there's none; add "
                           "@CLAUDE.md to TOVRIN.md to read both");
    else
      draft.already.push_back("CLAUDE.md: tovrin code reads it already, where there's no AGENTS.md");
  }
  if (is_folder(*project / ".claude" / "rules"))
    draft.already.push_back(".claude/rules: tovrin code reads these already, each with the files it names");
  rules_import_file_item(draft, *project / "CLAUDE.local.md", *project / "TOVRIN.local.md");
}

}  // namespace tovrin::agent::imports
