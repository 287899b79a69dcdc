// A task's earlier attempts kept and brought back, and the conversation cut
// back to before one of the person's messages: the same steps whether the
// person does them now or a reopened task replays their records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// An optional text as JSON: null or a string. Pure.
json::Json json_from_optional_text(const std::optional<std::string>& text);
/// A mark as an attempt and a fork keep it: {"at", "files", "text", "yours"}.
json::Json attempt_mark_json(const MessageMark& m);
/// Keeps the conversation, marks and undo list with `files` as the attempt the
/// task is on (`kept.attempt`), replacing one of that number; gives the number.
/// The caller moves the task on to the next number.
std::uint32_t attempts_set_aside(TurnState& state, std::optional<std::string> files);
/// Takes earlier attempt `n` out and makes it the task's conversation; false
/// (nothing changed) when there is none.
bool attempts_restore(TurnState& state, std::uint32_t n);
/// Cuts the conversation back to before the person's message `n` (from 1; 0
/// counts as 1); nothing when there is no such message.
void attempts_truncate_to_message(TurnState& state, std::uint64_t n);
/// What a fresh conversation at this point has: no undo or redo, nothing
/// pending, the results' records made again from the messages.
void attempts_reset_after_restore(TurnState& state);

}  // namespace tovrin::agent
