// The memory notes at the end of a turn: what the turn was given, whether it
// helped, and what the turn's commands propose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The note ids of a turn's list, as numbers: those that don't read as one are
/// left out, and each id counts once.
std::vector<std::uint64_t> memory_note_ids_of(const std::vector<std::string>& ids);

/// Once at the end of every turn: the turn's notes, refusals and test results
/// are taken (the turn's lists emptied). With memory notes: when a test run of
/// the turn passed, the notes the turn was given count as having helped, and
/// when the tests after edits were left failing, as having hurt; their ids go
/// on the stack kept in step with the task's changes whenever the changes have
/// grown past it; the test command that passed is proposed as a command note
/// under "test" (seen), each command the person refused as a constraint under
/// "no: COMMAND" (yours), and each command whose program wasn't there as one
/// too (seen). The host hears of the notes added. Blocking (the notes file).
void turn_tests_after_edit(TurnState& state);

}  // namespace tovrin::agent
