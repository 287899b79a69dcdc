// Holding a project's hooks whose scripts changed since the person's yes.
#include "cli/agent/hooks/held.hpp"

#include <fmt/format.h>

#include <set>

#include "base/json.hpp"
#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/trust/store.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

namespace fs = std::filesystem;

bool readable(const std::optional<std::string>& fingerprint) {
  return fingerprint && *fingerprint != "unreadable";
}

// The pin's state as one line of a held hook's key.
std::string problem_word(const UnpinnedScript& s) {
  switch (s.problem) {
    case ScriptProblem::added: return "New";
    case ScriptProblem::changed: return "Changed";
    case ScriptProblem::gone: return "Gone";
    case ScriptProblem::refused: return "Unpinnable (" + s.refusal + ")";
  }
  return "New";
}

}  // namespace

tools::TrustPins load_script_pins(const std::optional<fs::path>& home, const fs::path& project) {
  tools::TrustPins pins;
  const std::optional<fs::path> store = trust_store_path(home, project);
  if (!store) return pins;
  for (Pin& pin : trust_record_read(*store)) pins[pin.path] = std::move(pin.sha256);
  return pins;
}

namespace {

// The first record of a scan that isn't pinned with its content now.
std::optional<UnpinnedScript> first_unpinned_script(const tools::ScriptScan& scan, const tools::TrustPins& pins) {
  if (scan.error) return UnpinnedScript{"", std::nullopt, ScriptProblem::refused, *scan.error};
  if (!scan.unresolved.empty())
    return UnpinnedScript{"", std::nullopt, ScriptProblem::refused,
                          fmt::format("it runs {}, which only running it could tell", scan.unresolved.front())};
  for (const tools::ScriptRecord& r : scan.records) {
    auto pin = pins.find(r.shown);
    const bool can_read = readable(r.fingerprint);
    std::optional<std::string> now = can_read ? r.fingerprint : std::nullopt;
    if (pin != pins.end() && can_read && *r.fingerprint != pin->second)
      return UnpinnedScript{r.shown, now, ScriptProblem::changed, ""};
    if (pin != pins.end() && !can_read) return UnpinnedScript{r.shown, now, ScriptProblem::gone, ""};
    if (pin == pins.end() && can_read) return UnpinnedScript{r.shown, now, ScriptProblem::added, ""};
    // A script that is there but can't be read could be anything: it waits too.
    if (pin == pins.end() && r.fingerprint) return UnpinnedScript{r.shown, now, ScriptProblem::added, ""};
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnpinnedScript> hook_scripts_pinned(const Hook::Folders& folders, std::string_view command) {
  tools::TrustPins pins = load_script_pins(folders.home, folders.folder);
  tools::ScriptSearch request = tools::script_scan_request_new(folders.folder, folders.git_root);
  tools::pin_command_scripts(request, command, 0);
  return first_unpinned_script(tools::script_scan(request, folders.folder, folders.git_root, pins), pins);
}

std::optional<UnpinnedScript> script_pins_check(const Hook::Folders& folders, const std::string& program,
                                                 const std::vector<std::string>& args) {
  tools::TrustPins pins = load_script_pins(folders.home, folders.folder);
  return first_unpinned_script(tools::script_scan_files(program, args, folders.folder, folders.git_root, pins), pins);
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
  // A refusal's line carries its own words: another refusal of the same command is told again.
  std::string key =
      fmt::format("{}\n{}\n{}\n{}", hook.command, script.path, problem_word(script), script.sha256.value_or(""));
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
