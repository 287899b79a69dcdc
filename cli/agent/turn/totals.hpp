// The end of a turn as the task's totals tell it: the final answer, the
// "task_done" record line and the task-done event, and the moment the agent
// starts waiting for the person.
#pragma once

#include <string>
#include <vector>

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The files the task changed, sorted, each once: those its tool calls changed
/// and those its labelled commands changed (the command-changes list).
std::vector<std::string> turn_changed_files(const TurnState& state);

/// The last message's "content" when it is the assistant's and a string, else "".
std::string turn_last_assistant_text(const TurnState& state);

/// The final answer: `checked_answer` when set (taken out of the state), else
/// `turn_last_assistant_text`.
std::string turn_final_answer(TurnState& state);

/// The first paragraph of the task's last answer (empty when it has none): the
/// last answer before a verification turn's messages, cut at its first blank line.
std::string task_last_answer_first_paragraph(const TurnState& state);

/// Reports the end of a turn with `answer`: the "task_done" record through
/// `turn_record` (none without a record file), then the task-done event with the
/// task's steps, spending and changed files. Returns `outcome`.
TaskOutcome turn_outcome_report(TurnState& state, TaskOutcome outcome, std::string answer);

/// For a turn that ends before its step loop: writes the outcome record (when
/// the task keeps a record file) and sends the task-done event with an empty
/// answer. Returns `outcome`.
TaskOutcome turn_record_outcome(TurnState& state, TaskOutcome outcome);

/// The last act of a turn's finish: settles the final answer, writes the
/// outcome record and sends the task-done event with the task's totals.
/// Returns `outcome`.
TaskOutcome turn_outcome_close(TurnState& state, TaskOutcome outcome);

/// When someone can be asked, the wait for the person starts now.
void turn_mark_waiting_start(TurnState& state);

}  // namespace tovrin::agent
