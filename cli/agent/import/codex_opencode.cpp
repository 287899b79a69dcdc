// Gathering a Codex setup (config.toml, AGENTS.md, skills, prompts) and an
// opencode setup (opencode.json, AGENTS.md, commands, agents).
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/toml.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;

bool is_file_here(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json toml_to_json(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  if (auto* i = node.as_integer()) return i->get();
  if (auto* b = node.as_boolean()) return b->get();
  if (auto* f = node.as_floating_point()) {
    const double d = f->get();
    if (std::isnan(d) || std::isinf(d)) return Json();
    return d;
  }
  if (auto* a = node.as_array()) {
    Json out = Json::array();
    for (const toml::node& e : *a) out.push_back(toml_to_json(e));
    return out;
  }
  if (auto* t = node.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = toml_to_json(v);
    return out;
  }
  std::ostringstream text;
  if (auto* d = node.as_date()) text << d->get();
  else if (auto* tm = node.as_time()) text << tm->get();
  else if (auto* dt = node.as_date_time()) text << dt->get();
  return text.str();
}

void codex_config_toml(PlanDraft& draft) {
  const fs::path file = draft.places.home / ".codex" / "config.toml";
  auto text = import_read_small_file(file);
  if (!text) return;
  const std::string shown = tilde_path(file, draft.places);
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    // Only the place is told: the reader's description may quote the file.
    draft.left.push_back(fmt::format("{} isn't TOML tovrin code can read (line {}, column {})", shown,
                                     e.source().begin.line, e.source().begin.column));
    return;
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc) keys.emplace_back(k.str());
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const toml::node& value = *doc.get(key);
    if (key == "notify") {
      draft.left.push_back(fmt::format("{}: notify runs a program when Codex finishes, with what finished as an "
                                       "argument; tovrin code's Stop hooks take it as JSON instead, so it wasn't brought",
                                       shown));
    } else if (key == "mcp_servers") {
      if (!value.is_table()) continue;
      const Json servers = toml_to_json(value);
      for (const auto& [name, entry] : servers.items()) import_mcp_server_entry(draft, name, entry, shown, false);
    } else {
      draft.left.push_back(fmt::format("{}: {}: tovrin code has no setting like it", shown, key));
    }
  }
}

// What a project's own file allows arrives as ask (see the Claude Code reader).
void opencode_permission(PlanDraft& draft, const Json& permission, const std::string& shown, bool project) {
  if (!permission.is_object()) return;
  auto as_brought = [project](std::string word) { return project && word == "allow" ? std::string("ask") : word; };
  for (const auto& [key, value] : permission.items()) {
    if (key == "bash") {
      if (value.is_string()) {
        import_opencode_bash_rule(draft, as_brought(value.get<std::string>()), "*", shown);
      } else if (value.is_object()) {
        for (const auto& [pattern, decision] : value.items())
          import_opencode_bash_rule(draft, as_brought(decision.is_string() ? decision.get<std::string>() : ""), pattern,
                                    shown);
      } else {
        draft.left.push_back(fmt::format("{}: permission.{}: tovrin code has no permission like it", shown, key));
      }
    } else if (key == "edit") {
      if (!value.is_string()) {
        draft.left.push_back(fmt::format("{}: permission.{}: tovrin code has no permission like it", shown, key));
      } else if (const std::string word = value.get<std::string>(); word == "allow" || word == "deny") {
        auto rule = permissions::parse_permission_rule("edit *");
        if (auto* r = std::get_if<permissions::PermissionRule>(&rule))
          import_permission_add(draft,
                                word == "deny" ? permissions::PermissionDecision::deny
                                : project      ? permissions::PermissionDecision::ask
                                               : permissions::PermissionDecision::allow,
                                *r, shown);
      } else {
        draft.already.push_back(fmt::format("{}: edit asks: ask first asks before each edit already", shown));
      }
    } else {
      draft.left.push_back(fmt::format("{}: permission.{}: tovrin code has no permission like it", shown, key));
    }
  }
}

void opencode_file(PlanDraft& draft, const fs::path& file, bool project) {
  const std::string shown = tilde_path(file, draft.places);
  auto value = import_read_jsonc(file, shown, draft.left);
  if (!value || !value->is_object()) return;
  for (const auto& [key, v] : value->items()) {
    if (key == "$schema") continue;
    if (key == "mcp") {
      if (!v.is_object()) continue;
      for (const auto& [name, entry] : v.items()) {
        if (const Json* on = json::member_at(entry, "enabled"); on && on->is_boolean() && !on->get<bool>()) {
          draft.left.push_back(fmt::format("{}: the MCP server {} is off in opencode, so it wasn't brought", shown, name));
          continue;
        }
        import_mcp_server_entry(draft, name, entry, shown, project);
      }
    } else if (key == "provider") {
      draft.left.push_back(
          fmt::format("{}: its providers weren't brought, nor any key in them: tovrin code's places are /model's", shown));
    } else if (key == "permission") {
      opencode_permission(draft, v, shown, project);
    } else if (key == "instructions") {
      draft.left.push_back(
          fmt::format("{}: instructions names more files to read as rules; @PATH in TOVRIN.md reads one with it", shown));
    } else {
      draft.left.push_back(fmt::format("{}: {}: tovrin code has no setting like it", shown, key));
    }
  }
}

}  // namespace

void import_codex(PlanDraft& draft) {
  const fs::path codex = draft.places.home / ".codex";
  codex_config_toml(draft);
  rules_import_file_item(draft, codex / "AGENTS.md", draft.places.tovrin_home / "AGENTS.md");
  import_skills_folder(draft, codex / "skills", false);
  import_commands_folder(draft, codex / "prompts", false);
  std::error_code ec;
  if (fs::is_directory(codex / "rules", ec))
    draft.left.push_back(
        "Codex's policies for commands, in its folder in ~/.codex, aren't brought; /permissions keeps tovrin code's, "
        "for each project");
  if (draft.places.project && is_file_here(*draft.places.project / "AGENTS.md"))
    draft.already.push_back("AGENTS.md: tovrin code reads it already");
}

void import_opencode(PlanDraft& draft) {
  const fs::path config = draft.places.home / ".config" / "opencode";
  const auto& project = draft.places.project;
  if (auto file = opencode_config_file(config)) opencode_file(draft, *file, false);
  if (project)
    if (auto file = opencode_config_file(*project)) opencode_file(draft, *file, true);
  rules_import_file_item(draft, config / "AGENTS.md", draft.places.tovrin_home / "AGENTS.md");
  import_commands_folder(draft, config / "command", false);
  agent_kinds_import(draft, config / "agent", false);
  if (project) {
    import_commands_folder(draft, *project / ".opencode" / "command", true);
    agent_kinds_import(draft, *project / ".opencode" / "agent", true);
    if (is_file_here(*project / "AGENTS.md")) draft.already.push_back("AGENTS.md: tovrin code reads it already");
  }
}

}  // namespace tovrin::agent::imports
