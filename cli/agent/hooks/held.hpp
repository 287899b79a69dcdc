// Project hooks held back while a script they run isn't pinned as it is now:
// the check against the project's trust pins, and the hold told once a task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/project/fingerprints.hpp"

namespace tovrin::agent::hooks {

/// What is wrong with a script a project hook runs.
enum class ScriptProblem : std::uint8_t { added, changed, gone, refused };

/// The first script of a hook's command that isn't pinned as it is now.
struct UnpinnedScript {
  std::string path;                  // as the pins name it; empty for a refusal
  std::optional<std::string> sha256;  // its content now; none when it can't be read
  ScriptProblem problem = ScriptProblem::added;
  std::string refusal;  // the script finder's words, for `refused`
};

/// The project's pins of every kind as path → SHA-256, from the trust store of
/// `project` in `home` (its one strict reader); empty without a home, a key or
/// a store that reads. Blocking.
tools::TrustPins load_script_pins(const std::optional<std::filesystem::path>& home,
                                  const std::filesystem::path& project);

/// Nothing when every script `command` runs is pinned with its current
/// content; else the first one that isn't. A word only running the command
/// could tell, and a script that exists but can't be read, hold it too.
/// Blocking: call it off the async threads.
std::optional<UnpinnedScript> hook_scripts_pinned(const Hook::Folders& folders, std::string_view command);
/// The same for a project's stdio MCP server started as `program` with `args`
/// (each word as it is, no shell between). Blocking.
std::optional<UnpinnedScript> script_pins_check(const Hook::Folders& folders, const std::string& program,
                                                 const std::vector<std::string>& args);

/// The words for what is wrong: "{path} changed since your yes" and the like.
std::string trust_change_words(const UnpinnedScript& script);

/// Tells the person and writes "hook_held", once per task for each hook,
/// script, problem and content. On the turn's task.
void hold_untrusted_project_hooks(TurnState& state, std::string_view event, const Hook& hook,
                                  const UnpinnedScript& script);

}  // namespace tovrin::agent::hooks
