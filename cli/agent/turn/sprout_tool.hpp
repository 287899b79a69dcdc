// The sprout tool as the model sees it: its definition with the task's helper
// kinds, the reading of a call's jobs, and whether a call goes to the helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/kind_summary.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The most new helpers the sprout calls of one step start together.
inline constexpr std::uint32_t kSproutsAtOnce = 3;
/// The most steps of a looking helper whose kind sets none.
inline constexpr std::uint32_t kSproutSteps = 15;

/// A helper kind's two rights.
struct KindRights {
  bool changes_files = false;
  bool runs_commands = false;
};
/// The rights a kind's file gives: none in plan mode; otherwise changing files
/// when `tools` is empty or names an editing tool and `disallowedTools` names
/// none, and running commands alike for the shell tools. Pure.
KindRights agent_kind_tool_flags(const AgentKind& kind);
/// "looks only", "looks and runs commands", "looks and changes files" or
/// "looks, changes files and runs commands".
std::string_view kind_rights_words(KindRights rights);
/// Where a kind comes from, in words: "yours", "this project's", or "the
/// plugin {}'s" with the plugin's name.
std::string agent_kind_source_words(const AgentKind& kind);
/// The kind as the task's catalogue of its extras carries it: its fields
/// copied, its source and mode in words, and its two rights. Pure.
AgentKindSummary agent_kind_summary(const AgentKind& kind);
/// Whether a kind's `model` leaves it on the task's model: absent, blank or
/// "inherit" in any case.
bool kind_model_inherits(const std::optional<std::string>& model);
/// The entry of `models` a model name stands for, as the list spells it: the
/// first equal one (ASCII case aside), else the first holding it, else the same
/// for the text after the name's first "/"; none for a blank name.
std::optional<std::string> model_name_match(std::string_view name, const std::vector<std::string>& models);

/// The text listing the kinds for the model, appended to the tool's
/// description; none for no kinds.
std::optional<std::string> sprout_kinds_text(const std::vector<AgentKind>& kinds);

/// The `sprout` tool's definition; with kinds, their list in the description
/// and a `kind` property naming them.
json::Json sprout_tool_definition(const std::vector<AgentKind>& kinds);

/// The call's jobs, trimmed, each once: the first of "job", "prompt", "task",
/// "brief" that holds words, then the texts of "jobs"; or the error text for
/// the model when there are none.
std::expected<std::vector<std::string>, std::string> sprout_jobs_parse(const json::Json& arguments);

/// A call the helpers answer instead of the tool-call runner: named "sprout",
/// helpers offered (`turn_helpers_offered`), arguments that read as JSON.
bool sprout_tool_allowed(const TurnState& state, const ToolCall& call);

/// The slot while helpers work: their stop and how many they are; the
/// person's stop is not yet asked. Each takes the slot's lock for its own
/// work only.
void sprout_runner_slot_set(SproutRunnerSlot& slot, StopSignal stop, std::size_t jobs);
/// The slot once the helpers have ended: no stop, no jobs.
void sprout_runner_slot_clear(SproutRunnerSlot& slot);
/// Whether helpers are at work and the person asked them to stop.
bool sprout_runner_slot_person_stopped(SproutRunnerSlot& slot);

/// Raises the stop of the helpers at work in the slot, as the person's own
/// stop: how many were at work, or none when none are or they stop already.
/// Any thread; takes the slot's lock for its own work only.
std::optional<std::size_t> helpers_stop_raise(SproutRunnerSlot& slot);

/// "/helpers stop": stops the helpers at work in the slot, as the person's own
/// stop (the turn goes on with their reports), and gives the words for it.
/// Any thread; takes the slot's lock for its own work only.
std::string helpers_stop_all(SproutRunnerSlot& slot);

}  // namespace tovrin::agent
