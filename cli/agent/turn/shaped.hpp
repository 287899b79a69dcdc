// What each step sends the model, in its plainest form: the system prompt from
// the task's prompt sections, then the conversation without the turn's own
// keys, the tool definitions the task's mode offers, and the step's limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The sections of this turn's system prompt for the mode, in order.
std::vector<PromptSection> turn_prompt_sections(const TurnState& state, TaskMode mode);

/// The system prompt: the sections' texts joined by a blank line.
std::string turn_system_prompt(const TurnState& state);

/// The names of the tools the task's mode offers, in order.
std::vector<std::string> turn_tools_for_mode(const TurnState& state);

/// The step's request: the system prompt first, then the conversation (each
/// message without "tovrin_part", "tovrin_step", "tovrin_label",
/// "tovrin_pieces" and "tovrin_pictures"), the tools, the effort, the credits
/// left as the hold and the answer's token limit.
StepRequest shaped_build_messages(const TurnState& state, std::uint64_t credits_left);

}  // namespace tovrin::agent
