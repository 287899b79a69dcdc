// Settling the plan: duplicates merged, each change compared with what this
// program has (new, already there, or replacing something of the person's),
// and the words that name each change.
#include <map>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/files.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Each field is written with its length first, so no two different lists of
// fields (a matcher or command holding a line feed among them) share a key.
std::string key_of(std::initializer_list<std::string_view> fields) {
  std::string key;
  for (std::string_view f : fields) key += fmt::format("{}:{};", f.size(), f);
  return key;
}

std::string import_change_key(const ImportChange& change) {
  auto flag = [](bool project) { return std::string_view(project ? "1" : "0"); };
  return std::visit(
      Overloaded{
          [](const ServerChange& c) { return key_of({"server", c.name}); },
          [&](const HookChange& c) {
            return c.matcher ? key_of({"hook", flag(c.project), c.event, "1", *c.matcher, c.command})
                             : key_of({"hook", flag(c.project), c.event, "0", c.command});
          },
          [&](const SkillChange& c) { return key_of({"skill", flag(c.project), c.name}); },
          [&](const PromptChange& c) { return key_of({"skill", flag(c.project), c.name}); },
          [&](const KindChange& c) { return key_of({"kind", flag(c.project), c.name}); },
          [](const RulesChange& c) { return key_of({"rules", c.dest.native()}); },
          [](const PermissionChange& c) { return key_of({"permission", c.rule}); },
      },
      change);
}

int strength(const ImportChange& change) {
  if (auto* p = std::get_if<PermissionChange>(&change)) return p->decision == "deny" ? 2 : p->decision == "ask" ? 1 : 0;
  return 0;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

fs::path skill_dest(const ImportPlaces& places, std::string_view name, bool project) {
  return project && places.project ? *places.project / ".agents" / "skills" / std::string(name)
                                   : places.tovrin_home / "skills" / std::string(name);
}

}  // namespace

bool import_change_needs_project(const ImportChange& change) {
  return std::visit(Overloaded{[](const HookChange& c) { return c.project; }, [](const SkillChange& c) { return c.project; },
                               [](const PromptChange& c) { return c.project; }, [](const KindChange& c) { return c.project; },
                               [](const PermissionChange&) { return true; }, [](const auto&) { return false; }},
                    change);
}

fs::path import_skill_folder(const ImportPlaces& places, std::string_view name, bool project) {
  return skill_dest(places, name, project);
}

fs::path import_kind_file(const ImportPlaces& places, std::string_view name, bool project) {
  return (project && places.project ? *places.project / ".agents" / "agents" : places.tovrin_home / "agents") /
         (std::string(name) + ".md");
}

fs::path import_hooks_file(const ImportPlaces& places, bool project) {
  return project && places.project ? *places.project / ".tovrin" / "hooks.json" : places.tovrin_home / "hooks.json";
}

fs::path import_servers_file(const ImportPlaces& places) { return places.tovrin_home / "mcp.json"; }

std::string skill_file_from_prompt(std::string_view name, std::string_view description, std::string_view text) {
  std::string quoted(description);
  for (char& c : quoted)
    if (c == '"') c = '\'';
  return fmt::format("---\nname: {}\ndescription: \"{}\"\n---\n{}\n", name, quoted, text);
}

std::string planned_change_what(const ImportChange& change, const ImportPlaces& places) {
  return std::visit(
      Overloaded{
          [&](const ServerChange& c) {
            std::string how;
            if (const std::string* url = json::string_at(c.config, "url")) {
              how = "at " + url->substr(0, url->find('?'));
            } else {
              const std::string* command = json::string_at(c.config, "command");
              how = "runs " + (command ? *command : std::string());
            }
            return fmt::format("the MCP server {} ({}), from {}, into {}", c.name, how, c.from,
                               tovrin_home_shown(places, "mcp.json"));
          },
          [&](const HookChange& c) {
            return fmt::format("a {} hook{}: {}, from {}, into {}{}", c.event,
                               c.matcher ? fmt::format(" ({})", *c.matcher) : "", c.command, c.from,
                               c.project ? std::string(".tovrin/hooks.json") : tovrin_home_shown(places, "hooks.json"),
                               c.project ? "; it runs only after the trust screen's yes" : "");
          },
          [&](const SkillChange& c) {
            return fmt::format("the skill {}, {}, from {}, into {}", c.name,
                               c.files.size() == 1 ? std::string("1 file") : fmt::format("{} files", c.files.size()),
                               c.from,
                               c.project ? ".agents/skills/" + c.name : tovrin_home_shown(places, "skills/" + c.name));
          },
          [&](const PromptChange& c) {
            return fmt::format("the command {}, as the skill {} (/{}), from {}, into {}", c.name, c.name, c.name, c.from,
                               c.project ? ".agents/skills/" + c.name : tovrin_home_shown(places, "skills/" + c.name));
          },
          [&](const KindChange& c) {
            return fmt::format("the helper kind {}, from {}, into {}", c.name, c.from,
                               c.project ? std::string(".agents/agents/") : tovrin_home_shown(places, "agents/"));
          },
          [&](const RulesChange& c) { return fmt::format("{}, as your rules file {}", c.from, c.shown); },
          [&](const PermissionChange& c) {
            return fmt::format("{} {}, for this project, from {}{}", c.decision, c.rule, c.from,
                               c.note ? ": " + *c.note : "");
          },
      },
      change);
}

namespace {

struct Outcome {
  bool already = false;
  std::optional<std::string> replaces;
};

// Whether one group has the matcher (none: the group has none) and a hook with the command.
bool hook_group_has_command(const Json& group, const std::optional<std::string>& matcher, const std::string& command) {
  const std::string* m = json::string_at(group, "matcher");
  if (!(m ? (matcher && *m == *matcher) : !matcher)) return false;
  const Json* hooks = json::member_at(group, "hooks");
  if (!hooks || !hooks->is_array()) return false;
  for (const Json& hook : *hooks)
    if (const std::string* c = json::string_at(hook, "command"); c && *c == command) return true;
  return false;
}

bool hooks_any_match(const Json& groups, const std::optional<std::string>& matcher, const std::string& command) {
  if (!groups.is_array()) return false;
  for (const Json& group : groups)
    if (hook_group_has_command(group, matcher, command)) return true;
  return false;
}

// The allow, ask and deny lists of a project's permissions file; a file whose
// lists aren't lists of rule texts reads as having none, like one unreadable.
Json permission_lists(const Json& file) {
  if (!file.is_object()) return Json::object();
  for (const char* word : {"allow", "ask", "deny"}) {
    const Json* list = json::member_at(file, word);
    if (!list) continue;
    if (!list->is_array()) return Json::object();
    for (const Json& rule : *list)
      if (!rule.is_string()) return Json::object();
  }
  return file;
}

Outcome settle_text(const fs::path& dest, const std::string& text, std::string replaces) {
  auto there = read_text(dest);
  if (!there) return {};
  if (*there == text) return {true, std::nullopt};
  return {false, std::move(replaces)};
}

Outcome settle_one(const ImportChange& change, const ImportPlaces& places) {
  // Without a project nothing of a project is compared: the change stays new,
  // and the writer refuses it.
  if (!places.project && import_change_needs_project(change)) return {};
  return std::visit(
      Overloaded{
          [&](const ServerChange& c) -> Outcome {
            const fs::path file = import_servers_file(places);
            const Json servers = json_value_from_file(file);
            const Json* list = json::member_at(servers, "mcpServers");
            const Json* there = list ? json::member_at(*list, c.name) : nullptr;
            if (!there) return {};
            if (*there == c.config) return {true, std::nullopt};
            return {false, fmt::format("your MCP server {}, in {}", c.name, tovrin_home_shown(places, "mcp.json"))};
          },
          [&](const HookChange& c) -> Outcome {
            const Json file = json_value_from_file(import_hooks_file(places, c.project));
            const Json* events = json::member_at(file, "hooks");
            if (!events) events = &file;
            const Json* groups = json::member_at(*events, c.event);
            return {groups && hooks_any_match(*groups, c.matcher, c.command), std::nullopt};
          },
          [&](const SkillChange& c) -> Outcome {
            const fs::path dest = skill_dest(places, c.name, c.project);
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(dest, ec))) return {};
            for (const std::string& rel : c.files) {
              auto a = read_text(c.folder / rel), b = read_text(dest / rel);
              if (a.has_value() != b.has_value() || (a && *a != *b))
                return {false, fmt::format("the skill {}, in {}", c.name, tilde_path(dest, places))};
            }
            return {true, std::nullopt};
          },
          [&](const PromptChange& c) -> Outcome {
            const fs::path dest = skill_dest(places, c.name, c.project) / "SKILL.md";
            return settle_text(dest, skill_file_from_prompt(c.name, c.description, c.text),
                               fmt::format("the skill {}, in {}", c.name, tilde_path(dest, places)));
          },
          [&](const KindChange& c) -> Outcome {
            const fs::path dest = import_kind_file(places, c.name, c.project);
            return settle_text(dest, c.text, fmt::format("the helper kind {}, in {}", c.name, tilde_path(dest, places)));
          },
          [&](const RulesChange& c) -> Outcome {
            return settle_text(c.dest, c.text, fmt::format("your rules file {}", tilde_path(c.dest, places)));
          },
          [&](const PermissionChange& c) -> Outcome {
            auto path = permissions::permissions_file_path(places.tovrin_home, *places.project);
            if (!path) return {};
            const Json file = permission_lists(json_value_from_file(*path));
            for (const char* word : {"allow", "ask", "deny"}) {
              const Json* list = json::member_at(file, word);
              if (!list) continue;
              for (const Json& rule : *list) {
                if (rule.get<std::string>() != c.rule) continue;
                if (c.decision == word) return {true, std::nullopt};
                return {false, fmt::format("your permission {} {}, which would become {} {}", word, c.rule, c.decision,
                                           c.rule)};
              }
            }
            return {};
          },
      },
      change);
}

}  // namespace

void import_settle(PlanDraft& draft, ImportPlan& plan) {
  std::map<std::string, int> strongest;
  for (const ImportChange& c : draft.changes) {
    auto [it, added] = strongest.emplace(import_change_key(c), strength(c));
    if (!added) it->second = std::max(it->second, strength(c));
  }
  std::map<std::string, bool> kept;
  std::vector<std::string> settled_already;
  for (ImportChange& c : draft.changes) {
    const std::string key = import_change_key(c);
    if (kept[key] || strength(c) != strongest[key]) continue;
    kept[key] = true;
    std::string what = planned_change_what(c, draft.places);
    Outcome outcome = settle_one(c, draft.places);
    if (outcome.already) {
      settled_already.push_back(what + ": tovrin has it already");
      continue;
    }
    plan.changes.push_back(PlannedChange{std::move(c), std::move(outcome.replaces), std::move(what)});
  }
  plan.secrets = std::move(draft.secrets);
  plan.left = std::move(draft.left);
  plan.already = std::move(draft.already);
  for (auto& t : settled_already) plan.already.push_back(std::move(t));
}

}  // namespace tovrin::agent::imports
