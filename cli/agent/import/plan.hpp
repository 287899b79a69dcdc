// Bringing another coding agent's setup into tovrin code: the places the import
// looks and writes, the changes its readers find, the plan shown to the person
// and the writing of the changes they accept. Planning only reads files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent::imports {

/// The tool whose setup is brought, in this order.
enum class OtherAgent : std::uint8_t { claude = 0, codex = 1, opencode = 2 };

/// "claude", "codex" or "opencode".
std::string_view other_agent_word(OtherAgent agent);
/// "Claude Code", "Codex" or "opencode".
std::string_view other_agent_name(OtherAgent agent);
/// The tool a word names: "claude", "claudecode", "claude-code", "codex",
/// "opencode", trimmed and in any ASCII case; nothing for any other word.
std::optional<OtherAgent> import_source_parse(std::string_view word);

/// Where the import looks and writes.
struct ImportPlaces {
  std::filesystem::path home;         // the person's home folder
  std::filesystem::path tovrin_home;  // this program's home folder
  std::optional<std::filesystem::path> project;
};

/// The places for a run in `current`: no project in the home folder itself or
/// at the root (compared in canonical form where the paths resolve).
ImportPlaces import_places_for(const std::filesystem::path& home, const std::filesystem::path& tovrin_home,
                               const std::filesystem::path& current);

struct ServerChange {
  std::string name;
  std::string from;
  json::Json config;  // the entry in mcp.json's shape; servers always go to the person's mcp.json
};
struct HookChange {
  std::optional<std::uint64_t> timeout;
  std::string event;
  std::string command;
  std::string from;
  std::optional<std::string> matcher;
  bool project = false;
};
struct SkillChange {
  std::string name;
  std::filesystem::path folder;
  std::vector<std::string> files;  // relative to `folder`, sorted
  std::string from;
  bool project = false;
};
struct PromptChange {
  std::string name;
  std::string description;
  std::string text;
  std::string from;
  bool project = false;
};
struct KindChange {
  std::string name;
  std::string text;
  std::string from;
  bool project = false;
};
struct RulesChange {
  std::filesystem::path dest;
  std::string shown;
  std::string text;
  std::string from;
};
struct PermissionChange {
  std::string decision;  // "allow", "ask" or "deny"
  std::string rule;      // in this program's form
  std::string from;
  std::optional<std::string> note;
};

using ImportChange =
    std::variant<ServerChange, HookChange, SkillChange, PromptChange, KindChange, RulesChange, PermissionChange>;

/// "server", "hook", "skill", "prompt", "kind", "rules" or "permission".
std::string_view change_kind_word(const ImportChange& change);

struct PlannedChange {
  ImportChange change;
  std::optional<std::string> replaces;  // the person's own thing it would replace
  std::string what;                     // the words naming it in the report
};

struct ImportPlan {
  OtherAgent from = OtherAgent::claude;
  std::vector<PlannedChange> changes;
  std::vector<std::string> secrets;
  std::vector<std::string> left;
  std::vector<std::string> already;
  ImportPlaces places;
};

/// The plan while the readers gather it; they only ever append.
struct PlanDraft {
  const ImportPlaces& places;
  OtherAgent from;
  std::vector<ImportChange> changes;
  std::vector<std::string> secrets;
  std::vector<std::string> left;
  std::vector<std::string> already;
};

/// The plan's JSON form: "from", "changes", "secrets", "left", "already"; each
/// change with "kind", its fields, "what" and "replaces" when it has one.
json::Json import_plan_json(const ImportPlan& plan);

/// Every change the import would make, read from the other agent's files and
/// settled against this program's: never fails, writes nothing. Blocking.
ImportPlan import_from_agent(const ImportPlaces& places, OtherAgent agent);

/// The lines that show a plan to the person, before anything is asked.
std::vector<std::string> import_plan_lines(const ImportPlan& plan);

/// (new changes, changes that would replace something of the person's).
std::pair<std::size_t, std::size_t> import_items_count(const std::vector<PlannedChange>& changes);
/// Whether a change goes into the project's own files, which wait for the trust screen.
bool import_item_is_projects_own(const ImportChange& change);

/// What writing a plan did, each list in the plan's order.
struct ImportOutcome {
  std::vector<std::string> written;
  std::vector<std::string> kept;
  std::vector<std::string> failed;
};

/// Carries out the plan's changes one after the other; a failed change never
/// stops the next. `replace_yours`: changes that would replace something of
/// the person's are written too. Blocking.
ImportOutcome import_write(const ImportPlan& plan, bool replace_yours);

}  // namespace tovrin::agent::imports
