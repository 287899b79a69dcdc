// Switching the model or the place mid-task: everything in the task's state
// that depends on the model is made again for the new one, the earlier
// model's reasoning leaves the conversation, and the new model is told which
// tools the earlier steps used that it doesn't have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/agent/profile.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// What the caller asks the switch for.
struct SwitchRequest {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;  // per token read, written; none: 8 and 30
  std::string model;
  std::string place;  // "Dozovo" is the public network; "provider ID" a provider's API
  std::optional<std::string> family;
  std::optional<std::uint32_t> served;
};

/// What the switch did, for the caller to show.
struct SwitchSummary {
  std::string from_model;
  std::string model;
  std::string place;
  std::vector<std::string> edit_tools;     // the new model's edit tools
  std::vector<std::string> missing_tools;  // called before, had then, not had now; in order of first use
  std::string from_place;
  std::uint32_t window = 0;
  std::uint64_t next_request = 0;
  std::uint64_t group_notes_out = 0;  // private-group notes the conversation held when it went public
};

/// How many of the private-group memory notes the conversation holds now,
/// which a move to the public network takes out first. Pure.
std::uint64_t switch_group_notes_held(const TurnState& state);

/// The tools a model of `profile` may be given: those that may change files,
/// then the look-only ones not among them. Pure.
std::vector<std::string> profile_tool_names(const ModelPromptProfile& profile);
/// "apply_patch" alone, or "edit" and "write", as `profile` changes files. Pure.
std::vector<std::string> edit_tool_names(const ModelPromptProfile& profile);
/// The note for the new model naming the tools it lacks, and how it changes
/// files instead when one of them changed files. Pure.
std::string different_model_note(const std::vector<std::string>& missing, const std::vector<std::string>& edit_tools);

/// Moves the task to `request`'s model and place from its next step: the
/// model's profile, edit format, token factor and prices; the memory notes
/// read again when the switch crosses into or out of the public network; the
/// earlier reasoning out of every message; the note on missing tools in the
/// pending note (replacing an earlier switch's); a "switch" record line.
/// Never fails. Runs between steps on the task that owns the state; reads the
/// numbers and memory files and the pinned files (blocking, small).
SwitchSummary switch_model_mid_task(TurnState& state, SwitchRequest request);

}  // namespace tovrin::agent
