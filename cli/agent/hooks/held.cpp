// Holding a project's hooks whose scripts changed since the person's yes.
#include "cli/agent/hooks/held.hpp"

#include <fmt/format.h>

#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

namespace fs = std::filesystem;

bool readable(const std::optional<std::string>& fingerprint) {
  return fingerprint && *fingerprint != "unreadable";
}

std::string problem_word(ScriptProblem p) {
  switch (p) {
    case ScriptProblem::added: return "new";
    case ScriptProblem::changed: return "changed";
    case ScriptProblem::gone: return "gone";
    case ScriptProblem::refused: return "refused";
  }
  return "new";
}

}  // namespace

tools::TrustPins load_script_pins(const std::optional<fs::path>& home, const fs::path& project) {
  tools::TrustPins pins;
  if (!home) return pins;
  std::optional<std::string> key = hooks_folder_key(project);
  if (!key) return pins;
  Result<std::optional<std::string>> text = files::read_state_file(*home / "code" / "trust" / (*key + ".json"));
  if (!text || !*text) return pins;
  json::Json doc = json::parse_or_none(**text).value_or(json::Json());
  if (!doc.is_object() || !json::member_at(doc, "folder")) return pins;
  const json::Json* list = json::member_at(doc, "files");
  if (!list || !list->is_array()) return pins;
  for (const json::Json& file : *list) {
    const std::string* path = json::string_at(file, "path");
    const std::string* sha = json::string_at(file, "sha256");
    if (!path || !sha) return {};
    pins[*path] = *sha;
  }
  return pins;
}

std::vector<TrustFile> project_hooks_trust(const HooksSettings& settings) {
  std::vector<TrustFile> out;
  if (!settings.project) return out;
  const ProjectHooks& project = *settings.project;
  out.push_back(TrustFile{"hooks", ".tovrin/hooks.json",
                          project.trusted ? "pinned" : project.changed ? "changed" : "new", project.digest});
  if (project.hooks.empty() || !project.hooks.front().folders) return out;
  const Hook::Folders& folders = *project.hooks.front().folders;
  const tools::TrustPins pins = load_script_pins(folders.home, folders.folder);
  tools::ScriptScanRequest request = tools::script_scan_request_new(folders.folder, folders.git_root);
  for (const Hook& hook : project.hooks) tools::pin_command_scripts(request, hook.command, 0);
  const tools::ScriptScan scan = tools::script_scan(request, folders.folder, folders.git_root, pins);
  std::set<std::string> seen;
  for (const tools::ScriptRecord& r : scan.records) {
    if (!seen.insert(r.shown).second) continue;
    auto pin = pins.find(r.shown);
    const bool same = pin != pins.end() && r.fingerprint && pin->second == *r.fingerprint;
    out.push_back(TrustFile{"script", r.shown, same ? "pinned" : pin != pins.end() ? "changed" : "new",
                            readable(r.fingerprint) ? *r.fingerprint : std::string()});
  }
  return out;
}

std::optional<UnpinnedScript> hook_scripts_pinned(const Hook::Folders& folders, std::string_view command) {
  tools::TrustPins pins = load_script_pins(folders.home, folders.folder);
  tools::ScriptScanRequest request = tools::script_scan_request_new(folders.folder, folders.git_root);
  tools::pin_command_scripts(request, command, 0);
  tools::ScriptScan scan = tools::script_scan(request, folders.folder, folders.git_root, pins);
  if (scan.error) return UnpinnedScript{"", std::nullopt, ScriptProblem::refused, *scan.error};
  for (const tools::ScriptRecord& r : scan.records) {
    auto pin = pins.find(r.shown);
    const bool can_read = readable(r.fingerprint);
    std::optional<std::string> now = can_read ? r.fingerprint : std::nullopt;
    if (pin != pins.end() && can_read && *r.fingerprint != pin->second)
      return UnpinnedScript{r.shown, now, ScriptProblem::changed, ""};
    if (pin != pins.end() && !can_read) return UnpinnedScript{r.shown, now, ScriptProblem::gone, ""};
    if (pin == pins.end() && can_read) return UnpinnedScript{r.shown, now, ScriptProblem::added, ""};
  }
  return std::nullopt;
}

std::string trust_change_words(const UnpinnedScript& s) {
  switch (s.problem) {
    case ScriptProblem::changed: return fmt::format("{} changed since your yes", s.path);
    case ScriptProblem::added: return fmt::format("{} is new since your yes", s.path);
    case ScriptProblem::gone: return fmt::format("{} is gone since your yes", s.path);
    case ScriptProblem::refused: return fmt::format("{}, more than tovrin code pins", s.refusal);
  }
  return s.path;
}

void hold_untrusted_project_hooks(TurnState& state, std::string_view event, const Hook& hook,
                                  const UnpinnedScript& script) {
  std::string key = fmt::format("{}\n{}\n{}\n{}", hook.command, script.path, problem_word(script.problem),
                                script.sha256.value_or(""));
  if (!state.hooks.held_hook_keys.insert(std::move(key)).second) return;
  const std::string why = trust_change_words(script);
  turn_record(state, "hook_held",
              json::Json{{"event", event}, {"command", hook.command}, {"file", script.path}, {"why", why}});
  if (script.problem == ScriptProblem::refused) {
    hook_note(state, fmt::format("a {} hook of this project's doesn't run: {}", event, why));
  } else {
    hook_note(state, fmt::format("a {} hook of this project's didn't run: {}. It runs the project's files as you, "
                                 "outside the sandbox; /trust asks about it again",
                                 event, why));
  }
}

}  // namespace tovrin::agent::hooks
