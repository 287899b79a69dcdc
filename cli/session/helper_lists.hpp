// The helpers in words: who is at work, the kinds of helper the task has, and
// the agents list that line mode prints in place of the agents screen.
#pragma once

#include <string>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// /helpers alone: the note of the helpers at work, then the kinds.
void helpers_command_note(SessionState& state);

/// Adds the helper-kinds listing ("HELPERS"), or a note when there are none.
void helpers_list_text(SessionState& state);

/// The agents list as plain lines: the heading, one line a kind (or the line
/// that there are none), then how to start and make one.
std::vector<std::string> agents_list_lines(const AgentsData& agents);

}  // namespace tovrin::tui::rozadu
