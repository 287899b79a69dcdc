// The commands that change which task the session works on, or take back
// the last turn's changes: /new, /resume, /undo and /redo, as the screen
// reads them, and the worker's answers to them as the screen shows them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// The command a typed line asks of the worker, when `word` is one of
/// /new, /resume, /undo or /redo (the outer none when it is not; an inner
/// none when the screen answered the person itself). `rest` is the line
/// after the command word, `args` its words.
std::optional<std::optional<SessionCommand>> task_command_run(SessionState& state, std::string_view word,
                                                              std::string_view rest,
                                                              const std::vector<std::string_view>& args);

/// The worker's list of earlier tasks: a transcript entry, and, while the
/// typing area is empty and nothing waits for an answer, "/resume " in the
/// typing area with the menu on the first row.
void earlier_tasks_arrive(SessionState& state, worker_events::EarlierTasks list);

/// What an undo or a redo did, as a transcript entry.
void undo_result_arrive(SessionState& state, const worker_events::UndoResult& result);

}  // namespace tovrin::tui::rozadu
