// What the screen does with the worker's answers that become one entry or
// one field each: the status card, the task's report, the tree in words, a
// diff, a command shown again, going back to a message, a sign-in page, a
// copied output and a command line found among the skills and plugins.
#pragma once

#include <optional>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// Applies one of the events named above; false for any other event.
bool shown_event_apply(SessionState& state, WorkerEvent& event);

/// Adds the task's report: its first message ("nothing yet" before one), the
/// files it changed, its steps and the given ledger records.
void task_status_entry(SessionState& state, std::vector<LedgerRecordRow> ledger);

/// /report: with ledger entries among the steps, arms the report and asks the
/// worker to check them; without any, adds the report at once.
std::optional<SessionCommand> report_command(SessionState& state);

/// The line the worker found, run through the slash-command runner once no
/// turn runs and nothing waits for the person; else nothing.
std::optional<SessionCommand> extension_command_take(SessionState& state, std::uint64_t now);

}  // namespace tovrin::tui::rozadu
