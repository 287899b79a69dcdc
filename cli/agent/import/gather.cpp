// The readers every agent's gathering shares: one MCP server entry, a folder of
// skills, a folder of command files, a folder of helper kinds, a rules file and
// the permission rules.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/permissions/matching.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/rules_files/rules_files.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;
namespace perm = permissions;

constexpr std::size_t kMostSkillFiles = 50;

bool server_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}
bool command_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string shown_text(const fs::path& path) { return to_valid_utf8(path.native()); }

// Codex's entry in the common shape: a command with its variables, or an address with headers.
ConfigOrReason codex_config(std::string_view name, const Json& entry, SecretNotes& notes) {
  if (const Json* on = json::member_at(entry, "enabled"); on && on->is_boolean() && !on->get<bool>())
    return std::string("it's off in Codex");
  ConfigOrReason config;
  if (const std::string* url = json::string_at(entry, "url")) {
    Json out = Json::object();
    out["type"] = "http";
    out["url"] = url_without_secrets(notes, *url);
    Json headers = Json::object();
    // Header names are case-blind: a later header replaces an earlier one
    // however either spells its name, so only one of them is ever sent.
    const auto set_header = [&headers](const std::string& name, std::string value) {
      const std::string lower = ascii_lower(name);
      for (auto it = headers.begin(); it != headers.end(); ++it)
        if (ascii_lower(it.key()) == lower) {
          headers.erase(it);
          break;
        }
      headers[name] = std::move(value);
    };
    if (const std::string* var = json::string_at(entry, "bearer_token_env_var"))
      set_header("Authorization", fmt::format("Bearer ${{{}}}", *var));
    if (const Json* h = json::member_at(entry, "http_headers"); h && h->is_object())
      for (const auto& [k, v] : h->items())
        if (auto entry = tools::json_string_entry(k, v)) set_header(k, header_value_convert(notes, k, entry->second));
    if (const Json* h = json::member_at(entry, "env_http_headers"); h && h->is_object())
      for (const auto& [k, v] : h->items())
        if (auto entry = tools::json_string_entry(k, v)) set_header(k, fmt::format("${{{}}}", entry->second));
    if (!headers.empty()) out["headers"] = std::move(headers);
    config = std::move(out);
  } else {
    Json copy = entry.is_object() ? entry : Json::object();
    Json env = Json::object();
    if (const Json* e = json::member_at(entry, "env"); e && e->is_object()) env = *e;
    if (const Json* vars = json::member_at(entry, "env_vars"); vars && vars->is_array())
      for (const Json& v : *vars)
        if (v.is_string()) env[v.get<std::string>()] = fmt::format("${{{}}}", v.get<std::string>());
    copy["env"] = std::move(env);
    config = mcp_entry_convert(copy, notes);
  }
  if (auto* out = std::get_if<Json>(&config)) {
    if (const Json* t = json::member_at(entry, "tool_timeout_sec"); t && t->is_number()) {
      const double seconds = t->get<double>();
      const double largest = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
      std::uint64_t whole = 0;
      if (std::isnan(seconds) || seconds <= 0) whole = 0;
      else if (std::ceil(seconds) >= largest) whole = std::numeric_limits<std::uint64_t>::max();
      else whole = static_cast<std::uint64_t>(std::ceil(seconds));
      (*out)["timeout"] = whole;
    }
    if (json::member_at(entry, "cwd"))
      notes.notes.push_back(
          fmt::format("{}: its folder (cwd) isn't kept: tovrin code starts servers in the project's", name));
  }
  return config;
}

ConfigOrReason opencode_config(const Json& entry, SecretNotes& notes) {
  const std::string* t = json::string_at(entry, "type");
  const std::string type = t ? *t : "local";
  if (type == "remote") {
    Json shaped = Json::object();
    const Json* url = json::member_at(entry, "url");
    const Json* headers = json::member_at(entry, "headers");
    shaped["url"] = url ? *url : Json();
    shaped["headers"] = headers ? *headers : Json();
    return mcp_entry_convert(shaped, notes);
  }
  if (type == "local") {
    std::vector<std::string> words;
    if (const Json* c = json::member_at(entry, "command"); c && c->is_array())
      for (const Json& w : *c)
        if (w.is_string()) words.push_back(w.get<std::string>());
    if (words.empty()) return std::string("it has no command to run");
    Json shaped = Json::object();
    shaped["command"] = words.front();
    shaped["args"] = Json(std::vector<std::string>(words.begin() + 1, words.end()));
    Json env = Json::object();
    if (const Json* e = json::member_at(entry, "environment"); e && e->is_object())
      for (const auto& [k, v] : e->items())
        if (auto entry = tools::json_string_entry(k, v)) env[k] = entry->second;
    shaped["env"] = std::move(env);
    return mcp_entry_convert(shaped, notes);
  }
  return fmt::format("its type {} isn't one tovrin code speaks", type);
}

}  // namespace

void import_mcp_server_entry(PlanDraft& draft, std::string_view name, const Json& entry, std::string_view shown,
                             bool project) {
  if (!server_name_ok(name)) {
    draft.left.push_back(fmt::format(
        "{}: the MCP server {}: tovrin code takes letters, digits, -, _ and . in a server's name", shown, name));
    return;
  }
  SecretNotes notes{std::string(name), {}};
  ConfigOrReason config;
  switch (draft.from) {
    case OtherAgent::claude: config = mcp_entry_convert(entry, notes); break;
    case OtherAgent::codex: config = codex_config(name, entry, notes); break;
    case OtherAgent::opencode: config = opencode_config(entry, notes); break;
  }
  if (auto* reason = std::get_if<std::string>(&config)) {
    draft.left.push_back(fmt::format("{}: the MCP server {}: {}", shown, name, *reason));
    return;
  }
  for (auto& n : notes.notes) draft.secrets.push_back(std::move(n));
  // A server kept for one project is brought into the person's own mcp.json,
  // never written into the project: the person is told it now reaches every project.
  if (project)
    draft.left.push_back(fmt::format("{}: the MCP server {} was this project's alone; tovrin keeps yours for every "
                                     "project, so it's brought there",
                                     shown, name));
  draft.changes.push_back(ServerChange{std::string(name), std::string(shown), std::move(std::get<Json>(config))});
}

void import_skills_folder(PlanDraft& draft, const fs::path& folder, bool project) {
  std::error_code ec;
  for (const fs::path& skill : sorted_entries(folder)) {
    if (!fs::is_regular_file(skill / "SKILL.md", ec)) continue;
    const std::string shown = tilde_path(skill, draft.places);
    std::vector<std::string> files;
    std::vector<fs::path> stack{skill};
    bool too_many = false;
    while (!stack.empty() && !too_many) {
      fs::path here = stack.back();
      stack.pop_back();
      fs::directory_iterator it(here, ec), end;
      if (ec) continue;
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string rel = shown_text(p.lexically_relative(skill));
        std::error_code e2;
        const auto status = fs::symlink_status(p, e2);
        if (fs::is_symlink(status)) {
          draft.left.push_back(fmt::format("{}/{}: a link, which isn't copied", shown, rel));
        } else if (fs::is_directory(status)) {
          stack.push_back(p);
        } else if (secret_file_name(p)) {
          draft.secrets.push_back(fmt::format("{}/{} usually holds secrets, so it wasn't copied", shown, rel));
        } else if (auto size = fs::file_size(p, e2); !e2 && size > kLargestSkillFile) {
          draft.left.push_back(fmt::format("{}/{}: larger than 1 MB, so not copied", shown, rel));
        } else {
          files.push_back(rel);
        }
      }
      if (files.size() > kMostSkillFiles) too_many = true;
    }
    if (too_many) {
      draft.left.push_back(fmt::format("{}: more than {} files, so the skill wasn't copied", shown, kMostSkillFiles));
      continue;
    }
    std::sort(files.begin(), files.end());
    draft.changes.push_back(SkillChange{shown_text(skill.filename()), skill, std::move(files), shown, project});
  }
}

void import_commands_folder(PlanDraft& draft, const fs::path& folder, bool project) {
  std::error_code ec;
  for (const fs::path& file : sorted_entries(folder)) {
    if (file.extension() != ".md" || !fs::is_regular_file(file, ec)) continue;
    const std::string shown = tilde_path(file, draft.places);
    const std::string name = shown_text(file.stem());
    if (!command_name_ok(name)) {
      draft.left.push_back(fmt::format("{}: a command's name tovrin code can't use", shown));
      continue;
    }
    auto text = import_read_small_file(file);
    if (!text) continue;
    const std::string body(trim_white_space(tools::front_matter_split(*text)));
    std::string description;
    if (auto d = front_matter_name_description(*text).description) {
      description = *d;
    } else {
      // The first line that isn't blank, its heading marks taken off: a line of
      // marks alone is still that line, and leaves the description empty.
      bool found = false;
      std::size_t start = 0;
      while (start <= body.size()) {
        auto end = body.find('\n', start);
        std::string_view line = std::string_view(body).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty()) {
          while (line.starts_with('#')) line.remove_prefix(1);
          description = std::string(trim_white_space(line));
          found = true;
          break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      if (!found) description = "the command " + name;
    }
    draft.changes.push_back(PromptChange{name, collapse_white_space(description), body, shown, project});
  }
}

void agent_kinds_import(PlanDraft& draft, const fs::path& folder, bool project) {
  // The files the task's own loader would read there, in its order.
  for (const fs::path& file : markdown_files_sorted(folder)) {
    auto text = import_read_small_file(file);
    if (!text) continue;
    const std::string shown = tilde_path(file, draft.places);
    auto kind = sprout::agent_kind_read(file, project ? AgentKindSource::project : AgentKindSource::yours);
    if (auto* why = std::get_if<std::string>(&kind)) {
      draft.left.push_back(fmt::format("{}: {}", shown, *why));
      continue;
    }
    draft.changes.push_back(KindChange{std::get<AgentKind>(kind).name, std::move(*text), shown, project});
  }
}

void rules_import_file_item(PlanDraft& draft, const fs::path& source, const fs::path& dest) {
  auto text = import_read_small_file(source);
  if (!text) return;
  std::string out = *text;
  std::error_code ec;
  for (const std::string& ref : rules_import_refs(*text)) {
    if (ref.starts_with('/') || ref.starts_with('~')) continue;
    // A source named without a folder has its references taken from the root.
    const fs::path joined = (source.has_parent_path() ? source.parent_path() : fs::path("/")) / ref;
    if (!fs::is_regular_file(joined, ec)) continue;
    const std::string from = "@" + ref, to = "@" + shown_text(joined);
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) out.replace(at, from.size(), to);
  }
  draft.changes.push_back(
      RulesChange{dest, tilde_path(dest, draft.places), std::move(out), tilde_path(source, draft.places)});
}

perm::RuleOrMessage import_claude_rule_convert(std::string_view rule) {
  const std::string_view text = trim_white_space(rule);
  if (text.empty()) return std::string("tovrin code has no tool like it");
  std::string_view tool = text;
  std::optional<std::string_view> arg;
  if (auto open = text.find('('); open != std::string_view::npos) {
    tool = text.substr(0, open);
    if (open + 1 < text.size() && text.ends_with(')')) arg = trim_white_space(text.substr(open + 1, text.size() - open - 2));
  }
  if (tool == "Bash") {
    if (arg) return perm::import_permission_rule_convert(*arg);
    return std::string("Bash alone names every command; tovrin code keeps how a command starts, as cargo test *");
  }
  static constexpr std::array<std::string_view, 6> kFileTools = {"Read", "Edit", "Grep", "Glob", "Write", "MultiEdit"};
  if (std::find(kFileTools.begin(), kFileTools.end(), tool) != kFileTools.end()) {
    if (arg && (arg->starts_with("//") || arg->starts_with('~')))
      return std::string("it names files outside the project, which tovrin code's tools don't change");
    if (arg) return perm::parse_permission_rule(fmt::format("{}({})", tool, *arg));
    return perm::parse_permission_rule(fmt::format("{}(*)", tool));
  }
  if (tool == "WebFetch") {
    if (arg && arg->size() >= 7 && arg->starts_with("domain:")) return perm::parse_permission_rule(text);
    return std::string("it names every site; tovrin code keeps one site at a time, as WebFetch(domain:example.com)");
  }
  if (tool == "WebSearch")
    return std::string("tovrin code searches the web through an MCP server you add, which asks before it reaches outside");
  // A "(" with nothing readable after it is no argument: the name alone is read.
  if (tool.starts_with("mcp__") && !arg) return perm::parse_permission_rule(tool);
  return std::string("tovrin code has no tool like it");
}

namespace {
// The permission entries the shared permission code adds, moved into the draft.
void take_permissions(PlanDraft& draft, perm::ImportPlan& plan) {
  for (auto& p : plan.permissions)
    draft.changes.push_back(PermissionChange{std::move(p.decision), std::move(p.rule), std::move(p.from), std::move(p.note)});
  for (auto& t : plan.not_brought) draft.left.push_back(std::move(t));
  for (auto& t : plan.already_covered) draft.already.push_back(std::move(t));
}
}  // namespace

void import_permission_add(PlanDraft& draft, perm::PermissionDecision decision, const perm::PermissionRule& rule,
                           std::string_view shown) {
  perm::ImportPlan plan;
  plan.has_project = draft.places.project.has_value();
  perm::add_imported_rule(plan, decision, rule, shown);
  take_permissions(draft, plan);
}

void import_opencode_bash_rule(PlanDraft& draft, std::string_view decision, std::string_view pattern,
                               std::string_view shown) {
  perm::ImportPlan plan;
  plan.has_project = draft.places.project.has_value();
  perm::import_bash_permission(plan, decision, pattern, shown);
  take_permissions(draft, plan);
}

}  // namespace tovrin::agent::imports
