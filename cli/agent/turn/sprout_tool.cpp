// The sprout tool's definition, its arguments and the kinds' rights.
#include "cli/agent/turn/sprout_tool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/tools/table.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {
namespace {

constexpr std::size_t kKindsListed = 10;
constexpr std::size_t kKindDescriptionChars = 160;
constexpr std::string_view kNoChangeSentence = "A sprout can't change files or start a sprout;";

// The tool a rights-list entry names: its text before any "(", trimmed, in lower case.
std::string entry_tool_name(std::string_view entry) {
  const std::size_t paren = entry.find('(');
  return ascii_lower(trim_white_space(entry.substr(0, paren)));
}

bool tools_name_any(const std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    const std::string tool = entry_tool_name(entry);
    return std::find(names.begin(), names.end(), tool) != names.end();
  });
}

std::string base_description() {
  return fmt::format(
      "Hand a job of looking to a sprout, instead of reading many files yourself: a helper with a context of its own "
      "that searches, reads and runs commands that only read, then reports what it found in a few sentences, naming "
      "places as path:line. Your context gets its finding, not every file it read, so your later steps cost less. Use "
      "it to find where something is, what uses something, or how something works across several files. Give the job "
      "in `job`: what to find, and what to report. Or give up to {} `jobs` at once, which grow together. A sprout "
      "can't change files or start a sprout; it takes at most {} steps and at most a quarter of the seeds left. You "
      "wait until it reports.",
      kSproutsAtOnce, kSproutSteps);
}

}  // namespace

KindRights agent_kind_tool_flags(const AgentKind& kind) {
  if (kind.permission_mode == PermissionMode::plan) return {};
  static const std::initializer_list<std::string_view> kEditing = {"edit",         "write", "multiedit",
                                                                    "apply_patch",  "notebookedit", "patch"};
  static const std::initializer_list<std::string_view> kShell = {"bash", "run", "powershell", "shell"};
  KindRights rights;
  rights.changes_files = (kind.tools.empty() || tools_name_any(kind.tools, kEditing)) && !tools_name_any(kind.disallowed_tools, kEditing);
  rights.runs_commands = (kind.tools.empty() || tools_name_any(kind.tools, kShell)) && !tools_name_any(kind.disallowed_tools, kShell);
  return rights;
}

std::string_view kind_rights_words(KindRights rights) {
  if (rights.changes_files && rights.runs_commands) return "looks, changes files and runs commands";
  if (rights.changes_files) return "looks and changes files";
  if (rights.runs_commands) return "looks and runs commands";
  return "looks only";
}

std::string agent_kind_source_words(const AgentKind& kind) {
  return ::tovrin::tools::whose_word(
      kind.source == AgentKindSource::plugin ? std::optional<std::string>(kind.plugin) : std::nullopt,
      kind.source == AgentKindSource::yours);
}

AgentKindSummary agent_kind_summary(const AgentKind& kind) {
  AgentKindSummary summary;
  summary.name = kind.name;
  summary.description = kind.description;
  summary.source_words = agent_kind_source_words(kind);
  summary.tools = kind.tools;
  summary.instructions = kind.instructions;
  summary.other_lines = kind.notes;
  summary.model = kind.model;
  switch (kind.permission_mode) {
    case PermissionMode::plan: summary.mode_words = "plan mode"; break;
    case PermissionMode::asks_first: summary.mode_words = "asks first"; break;
    case PermissionMode::unset: break;
  }
  summary.max_turns = kind.max_turns;
  const KindRights rights = agent_kind_tool_flags(kind);
  summary.changes_files = rights.changes_files;
  summary.runs_commands = rights.runs_commands;
  return summary;
}

bool kind_model_inherits(const std::optional<std::string>& model) {
  if (!model) return true;
  const std::string_view trimmed = trim_white_space(*model);
  return trimmed.empty() || ascii_lower(trimmed) == "inherit";
}

std::optional<std::string> model_name_match(std::string_view name, const std::vector<std::string>& models) {
  // Names are compared in Unicode lower case: a model may be named in any script.
  std::vector<std::string> lowered;
  lowered.reserve(models.size());
  for (const std::string& m : models) lowered.push_back(unicode_lower(m));
  std::string wanted = unicode_lower(trim_white_space(name));
  while (!wanted.empty()) {
    for (std::size_t i = 0; i < models.size(); ++i)
      if (lowered[i] == wanted) return models[i];
    for (std::size_t i = 0; i < models.size(); ++i)
      if (lowered[i].find(wanted) != std::string::npos) return models[i];
    const std::size_t slash = wanted.find('/');
    if (slash == std::string::npos || slash + 1 == wanted.size()) return std::nullopt;
    wanted = std::string(trim_white_space(std::string_view(wanted).substr(slash + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> sprout_kinds_text(const std::vector<AgentKind>& kinds) {
  if (kinds.empty()) return std::nullopt;
  std::string text =
      " Give `kind` to start one of these kinds, each with instructions of its own and what it may do:";
  bool any_rights = false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const KindRights rights = agent_kind_tool_flags(kinds[i]);
    any_rights = any_rights || rights.changes_files || rights.runs_commands;
    if (i >= kKindsListed) continue;
    std::string description = first_chars(kinds[i].description, kKindDescriptionChars);
    if (description.size() < kinds[i].description.size()) description += "\u2026";
    text += fmt::format("\n- {} ({}): {}", kinds[i].name, kind_rights_words(rights), description);
  }
  if (kinds.size() > kKindsListed) {
    std::string rest;
    for (std::size_t i = kKindsListed; i < kinds.size(); ++i) rest += (rest.empty() ? "" : ", ") + kinds[i].name;
    text += "\n- and, by name only: " + rest;
  }
  if (any_rights)
    text += "\nA kind that changes files or runs commands works alone in the project while you wait, each change asked "
            "of the person as yours are; give it one job at a time, and say what it should change.";
  return text;
}

json::Json sprout_tool_definition(const std::vector<AgentKind>& kinds) {
  json::Json properties = {{"job", {{"type", "string"}}},
                           {"jobs", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", kSproutsAtOnce}}}};
  std::string description = base_description();
  if (std::optional<std::string> listed = sprout_kinds_text(kinds)) {
    const bool any_rights = std::any_of(kinds.begin(), kinds.end(), [](const AgentKind& k) {
      const KindRights r = agent_kind_tool_flags(k);
      return r.changes_files || r.runs_commands;
    });
    if (any_rights) {
      const std::size_t at = description.find(kNoChangeSentence);
      description.replace(at, kNoChangeSentence.size(),
                          "A sprout without a kind that changes files can't change them, and no sprout starts a sprout;");
    }
    description += *listed;
    json::Json names = json::Json::array();
    for (const AgentKind& kind : kinds) names.push_back(kind.name);
    properties["kind"] = json::Json{{"type", "string"}, {"enum", std::move(names)}};
  }
  return tools::function_tool("sprout", description, std::move(properties), {});
}

std::expected<std::vector<std::string>, std::string> sprout_jobs_parse(const json::Json& arguments) {
  std::vector<std::string> jobs;
  if (arguments.is_object()) {
    for (const char* key : {"job", "prompt", "task", "brief"}) {
      const std::string* text = json::string_at(arguments, key);
      if (!text || trim_white_space(*text).empty()) continue;
      jobs.emplace_back(trim_white_space(*text));
      break;
    }
    if (const json::Json* list = json::member_at(arguments, "jobs"); list && list->is_array()) {
      for (const json::Json& item : *list) {
        if (!item.is_string()) continue;
        std::string job(trim_white_space(item.get_ref<const std::string&>()));
        if (job.empty() || std::find(jobs.begin(), jobs.end(), job) != jobs.end()) continue;
        jobs.push_back(std::move(job));
      }
    }
  }
  if (jobs.empty())
    return std::unexpected(std::string(
        "sprout needs a job, or jobs; for example {\"job\": \"find where the bulk discount is computed and what calls "
        "it; report the places as path:line\"}"));
  return jobs;
}

bool sprout_tool_allowed(const TurnState& state, const ToolCall& call) {
  if (call.name != "sprout" || !turn_helpers_offered(state)) return false;
  return json::parse_strict(call.arguments).has_value();
}

void sprout_runner_slot_set(SproutRunnerSlot& slot, StopSignal stop, std::size_t jobs) {
  std::lock_guard guard(slot.lock);
  slot.stop = std::move(stop);
  slot.jobs = jobs;
  slot.stopped_by_person = false;
}

void sprout_runner_slot_clear(SproutRunnerSlot& slot) {
  std::lock_guard guard(slot.lock);
  slot.stop.reset();
  slot.jobs = 0;
}

bool sprout_runner_slot_person_stopped(SproutRunnerSlot& slot) {
  std::lock_guard guard(slot.lock);
  return slot.stop.has_value() && slot.stopped_by_person;
}

std::optional<std::size_t> helpers_stop_raise(SproutRunnerSlot& slot) {
  std::lock_guard guard(slot.lock);
  if (!slot.stop || slot.stop->stopped()) return std::nullopt;
  slot.stopped_by_person = true;
  slot.stop->request();
  return slot.jobs;
}

std::string helpers_stop_all(SproutRunnerSlot& slot) {
  const std::optional<std::size_t> stopped = helpers_stop_raise(slot);
  if (!stopped) return "no helpers are at work";
  if (*stopped == 1) return "stopping the helper at work; its report says it was stopped";
  return fmt::format("stopping the {} helpers at work; each report says it was stopped", *stopped);
}

}  // namespace tovrin::agent
