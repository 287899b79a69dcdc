// What the person shapes of the next step's context between turns: the parts
// the next step reads, numbered, with their tokens; one tool call's result
// taken out of what the model reads and put back while its text is kept; and
// what a task would carry to another place.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/turn/messages.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// One sentence for the person, on success or refusal.
using ShapedAnswer = std::expected<std::string, std::string>;

/// The parts of the request the next step would send (the budget left), in
/// order. Reads the pinned files: blocking.
std::vector<PromptPart> turn_next_step_parts(const TurnState& state);

/// Drops the result of call `id` from what the next step reads, or puts it
/// back when the person dropped it before and its text is kept; writes the
/// "shaped" record of either. Refuses an id no result has, a result the turn
/// cleared itself, and one whose text a summary took.
ShapedAnswer shaped_drop_command(TurnState& state, std::string_view id);

/// The words for the person after `turn_drop_step_results` took `count` of
/// step `step`'s results out.
std::string clear_context_words(std::uint32_t step, std::size_t count);

/// Why a part that is no tool's result can't be dropped.
inline constexpr std::string_view kOnlyResultsDrop = "only a tool's result can be dropped from what the next step reads";
/// The watch page's drop act on a context-map key "call:{id}".
ShapedAnswer shaped_drop_result(TurnState& state, std::string_view key);

/// The path text a key of the watch page's pin or unpin act names: the rest
/// of a "pin:" key as it stands; for any other key holding ":", the file of the
/// context-map part of the next step with that key; else the key trimmed.
/// Builds the next step's messages for a part's key: blocking.
ShapedAnswer context_key_file(const TurnState& state, std::string_view key);

/// The most files pinned at once.
inline constexpr std::size_t kMostPinnedFiles = 8;

/// One of the person's changes to what the next step reads.
struct ContextCommand {
  enum class Kind { drop, pin, unpin, add, remove, map } kind = Kind::pin;
  std::string text;  // the call's id, or the file as typed
  bool on = false;   // for map
};

/// The check that a named file may be pinned or added (`verb` is "pinned" or
/// "added"): its path as shown in the project, or the refusal. Reads the file
/// once: blocking.
ShapedAnswer context_file_check(const TurnState& state, std::string_view text, std::string_view verb);

/// Why a change of a kind the prompt view doesn't make is refused.
inline constexpr std::string_view kNotAPromptChange = "that change isn't one the prompt view makes";

/// Runs one context command on the task between steps: the person's sentence,
/// success or refusal; a refusal changes nothing. Writes the "shaped" record of
/// a change. Blocking (the file checks read the file).
ShapedAnswer shaped_context_command(TurnState& state, const ContextCommand& command);

/// What the task would carry to another place.
struct TaskCarry {
  std::vector<std::string> files_read;  // sorted, each once
  bool commands = false;                // a command's output is in the conversation
  std::uint64_t request_size = 0;
  std::uint64_t kept_messages = 0;
  std::uint64_t notes_sent = 0;
  std::uint64_t group_notes_out = 0;  // private-group memories a move to the public network takes out
};

/// The summary of what the task carries, from its conversation. Reads the
/// notes' rooted files and the pinned files: blocking.
TaskCarry task_carry(const TurnState& state);

}  // namespace tovrin::agent
