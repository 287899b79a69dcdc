// The commands that change which task the session works on, take back the
// last turn's changes or reshape what it works from: /new, /resume, /undo,
// /redo, /compact, /goal and /rules, as the screen reads them, and the
// worker's answers to them as the screen shows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/turn/event.hpp"
#include "cli/session/state.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// What the context report reads of the screen's state: the window, the next
/// prompt and the context points of the last status, what the last step read
/// (its turn event, or the task's record when the task was opened), the rules
/// files and the cache use the worker last listed. Pure.
ContextReportFacts context_report_facts(const SessionState& state);
/// /context's card from the screen's state, at once, also while a turn runs;
/// it cannot fail.
ContextReport context_report(const SessionState& state);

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
/// Work the worker starts for a command (or the screen for a message), shown
/// at once: the turn running from step 0 with its live word since `since`.
void task_work_starts(SessionState& state, std::string live_word, std::optional<std::uint64_t> since);
/// A side job's last report (a goal's end, a review, an aside, a push, a
/// skill or agent draft): the work it started on the screen is over.
void side_job_ends(SessionState& state);

void earlier_tasks_arrive(SessionState& state, worker_events::ResumeChoices list);

/// What an undo or a redo did, as a transcript entry.
void undo_result_arrive(SessionState& state, const worker_events::UndoResult& result);

/// /compact, /goal and /rules, as `task_command_run` answers (the outer none
/// when `word` is none of them). /compact and a goal to set start work at
/// once, so the screen shows it before the worker's first event; `now` is its
/// start. /rules alone lists the rules files; /rules N opens one in the
/// editor (the full screen's), after which the worker reads them again.
std::optional<std::optional<SessionCommand>> task_flow_command_run(SessionState& state, std::string_view word,
                                                                   std::string_view rest,
                                                                   const std::vector<std::string_view>& args,
                                                                   std::uint64_t now);

/// The rules files as /rules lists them: a note before the worker has listed
/// them, else a sheet of their rows. Pure.
TranscriptItem rules_files_list_entry(const SessionState& state);

/// The rules file `word` names (its number in the list, or its shown name):
/// its path, or the words of the refusal. Pure.
std::variant<std::string, std::string> rules_file_pick(const SessionState& state, std::string_view word);

/// /pr and /aside as the screen reads them: the side job to ask of the
/// worker, or none when the screen answered (a turn runs, /aside alone).
std::optional<SessionCommand> side_job_command(SessionState& state, std::string_view word, std::string_view rest);

/// What a key did to a side job's offer: not taken (no offer shows), or taken
/// with the command it sends, if any.
struct SideJobKey {
  bool taken = false;
  std::optional<SessionCommand> command;
};
/// The push offer's keys: y pushes (with the hooks, when there are some and
/// the never list allows them), n without them (or not now), esc stops, e
/// opens the draft in the editor; no key answers it before `offer_keys_from`.
SideJobKey side_job_key(SessionState& state, const KeyEvent& key, std::uint64_t now);

/// A side job's report from the worker: the goal started, reported, cleared or ended.
void side_job_event_apply(SessionState& state, worker_events::SideJob report, std::uint64_t now);

/// The goal's state as a turn reports it ("set", "failed", "blocked", or any
/// other word, which drops it).
void goal_status_apply(SessionState& state, const agent::events::Goal& goal);

}  // namespace tovrin::tui::rozadu
