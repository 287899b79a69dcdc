// What each step sends the model: the system prompt from the task's prompt
// parts, the conversation without the turn's own keys, the pinned files read
// again, the tools the task's mode offers, and the step's limits; with the
// per-message bookkeeping the person's context commands use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/map/for_text.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The sections of this turn's system prompt for the mode, in order: the
/// host's fixed sections when it set `prompt_sections`, else the agent's
/// prompt of the task's facts and rules with the helper and unattended hints.
std::vector<PromptSection> turn_prompt_sections(const TurnState& state, TaskMode mode);

/// The system prompt: the sections' texts joined by a blank line.
std::string turn_system_prompt(const TurnState& state);

/// Whether the task offers helpers (the `sprout` tool and the prompt's hint):
/// by its helper setting, 2 meaning when the model's profile asks for them or
/// its provider is a major API.
bool turn_helpers_offered(const TurnState& state);

/// Whether the provider id, trimmed and in any case, is openai, google,
/// gemini, vertex or anthropic; false when absent.
bool provider_is_major_api(const std::optional<std::string>& provider);

/// Where the task's helpers stand, in the person's words: by the setting (0
/// off, 1 on, 2 not set), whether measuring showed that helpers help the
/// task's model, and the provider of its model as stored (named as stored).
std::string helpers_state_words(std::uint8_t setting, bool measured, const std::optional<std::string>& provider);

/// The names of the tools the step is offered, in order: those of
/// `shaped_step_tools` (the host's fixed `tool_definitions` when it set them).
std::vector<std::string> turn_tools_for_mode(const TurnState& state);

/// The tool definitions for the step: the mode's tools from the table with
/// their words fitted to the task, then fetch, sprout and mcp when offered.
RequestTools shaped_step_tools(const TurnState& state);

/// The `fetch` tool's definition.
json::Json fetch_tool_definition();

/// Whether the task is offered the `fetch` tool: on this computer or a private
/// group, with someone to ask or a fetch rule. Defined by the runner.
bool fetch_offered(const TurnState& state);

/// Appends the picture sentence to the `read` tool's description.
void read_tool_picture_sentence(std::vector<json::Json>& definitions);

/// The sandbox's internet state as the run tool's words read it.
struct InternetSnapshot {
  std::vector<std::string> allowed;
  std::optional<std::string> cache_folder;
  bool packages = false;
};

/// The package sites (when on) and the allowed sites as one phrase, at most 8
/// names and then "N more".
std::string package_sites_text(const InternetSnapshot& internet);

/// "" for none, the text for one, else "a, b and c".
std::string names_joined(const std::vector<std::string>& names);

/// The run tool's description told which sites commands reach, when the task
/// has read no secret file and its cache folder is not set.
void run_tool_network_words(std::vector<json::Json>& definitions, const InternetSnapshot& internet,
                            bool secret_read);

/// The text the person's pinned files add after their latest message; each
/// file read again now, a file that usually holds secrets (by its name or the
/// name it resolves to) or that lies outside the project counting as unreadable.
/// Blocking file work (small reads of at most 8 files).
std::string pinned_files_text(const TurnState& state);

/// The pinned files' message as read for one build of the step's request:
/// none when nothing is pinned or no message of the person's would carry it.
struct PinnedRead {
  std::optional<std::string> text;
};

/// The pinned files read now for the next build (`pinned_files_text`), or
/// none when nothing is pinned or the conversation has no user message.
/// Blocking file work: callers on the runtime's threads use `shaped_pinned_read`.
PinnedRead shaped_pinned_text(const TurnState& state);

/// `shaped_pinned_text` on the blocking pool; no hop when nothing is pinned.
/// Read just before the build it feeds, so the model sees the files as they are.
Task<PinnedRead> shaped_pinned_read(const TurnState& state);

/// The pinned files as `shaped_pinned_read` last read them (none before the first
/// read, or when nothing is pinned or no message of the person's would carry them).
/// Reads no file: for the turn's own thread.
PinnedRead shaped_pinned_last(const TurnState& state);

/// The conversation as the model reads it, after the system message: own keys
/// removed, `reasoning_content` kept only after the latest user message and
/// with the reasoning flag on. Each message is stripped once and shared.
std::vector<SentMessagePtr> shaped_strip_own_keys(const TurnState& state);

/// The step's request: the system prompt first, then the conversation, the
/// pinned files right after the person's latest message, the tools, the effort,
/// the credits left as the hold and the answer's token limit. The pinned
/// files' message is `pinned`, read for this build; the build reads no file.
StepRequest shaped_build_messages(const TurnState& state, std::uint64_t credits_left, const PinnedRead& pinned);

/// The effort word the next step asks for: the one the host set while the task
/// runs, else the task's own; without a choice of the person's, plan mode asks
/// for the profile's plan-mode word.
std::string shaped_step_effort(const TurnState& state);

/// The effort of a small request made beside the task's steps (a drafted helper
/// kind, a helper's report): "none" while the task's thinking is off, else
/// "low". The thinking the host set while the task runs wins over the task's own.
std::string shaped_side_effort(const TurnState& state);

/// Replaces piece `index` of the message by `note` with the kind `kind`,
/// moving the later pieces; gives the removed text, or nothing (and changes
/// nothing) when the message's pieces don't fit its content.
std::optional<std::string> shaped_replace_piece(json::Json& message, std::size_t index, std::string_view kind,
                                                std::string_view note);

/// Takes the newest map (or file outline) piece out of the conversation and
/// keeps it for putting back; the error words when there is none or it can't be.
std::optional<std::string> shaped_take_map_out(TurnState& state);

/// Puts the kept map back in place of the newest "cleared" piece (the kept
/// map is used up either way once found); the error words when it can't.
std::optional<std::string> shaped_put_map_back(TurnState& state);

/// The map switch: the map goes with the next message (the task's setting
/// before its first message, or the person asked for it since).
bool shaped_map_switch(const TurnState& state);

/// Where the map stands: 1 in a message, 2 taken out and kept, 3 off, 0 on.
int shaped_map_state(const TurnState& state);

/// Clears result `index` of the results list at `step`, keeping its former text.
void shaped_clear_result(TurnState& state, std::size_t index, std::uint32_t step);

/// Writes a "pinned" record when the pinned-files message of the built
/// request changed since the last one recorded.
void shaped_record_pinned(TurnState& state, std::uint32_t step, const RequestMessages& messages);

/// The map piece of the person's next message: kind "map" (the map for the
/// message's text) or "outline" (the project's files, when there is no map)
/// and its text ("\n\n" and the map), empty when the map doesn't go with it. It
/// goes by itself with the task's first message (`map_wanted`), later only when
/// the person asks (`map_asked`). Blocking: walks the project's files.
std::pair<std::string, std::string> turn_map_piece(const TurnState& state, std::string_view message);

/// The files the task has in view (read by the model), relative to its folder, in path order.
std::vector<std::string> turn_files_in_view(const TurnState& state);

/// The memories piece of the person's next message: empty once the card has
/// gone with a message, or when the task keeps no memory notes.
std::string turn_memories_piece(const TurnState& state);

/// Reads the rules files again; sends their warnings as notes and gives the
/// notice of a cut. A task that reads no rules files (bare) gets an empty read.
/// Blocking.
std::optional<std::string> turn_reload_rules(TurnState& state);
/// Reads the rules files into the task's state (text, tokens, path rules,
/// files) and gives the reading, whose cut note and notes the caller tells.
/// A bare task gets an empty reading. Blocking.
RulesText turn_rules_take(TurnState& state);

}  // namespace tovrin::agent
