// The context map the host shows at every step: one entry per part of what the
// step sends, with the tool call behind it, and which parts are new since the
// previous step.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The map's kind of a part, from the part's kind, the tool of its call (none
/// when the call was not found) and whether it comes from a conversation message.
std::string piece_kind_word(std::string_view kind, std::optional<std::string_view> tool, bool from_message);

/// The path a call worked on (read, write, edit, apply_patch), trimmed; none for
/// other tools, a call not found, or a path holding ":".
std::optional<std::string> tool_call_path(const TurnState& state, std::string_view call_id);

/// A read call's line range: "{from} to {from + lines - 1}" or "from {from}".
std::optional<std::string> read_lines_text(const json::Json& arguments);


/// The map's entries for the parts, in order, without their new flags.
std::vector<ContextMapPart> context_map_entries(const TurnState& state, const std::vector<PromptPart>& parts);

/// The step's map: its entries marked new when their key was not in the previous
/// step's map, which it then replaces.
events::ContextMap context_map_event(TurnState& state, std::uint32_t step, const std::vector<PromptPart>& parts,
                                     std::uint64_t room, std::uint64_t total);

/// The texts joined by "\n", after the head and a line feed when there is a
/// head; the head alone (or none) when there are no texts.
std::optional<std::string> note_lines_join(std::optional<std::string> head, const std::vector<std::string>& texts);

}  // namespace tovrin::agent
