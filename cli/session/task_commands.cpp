// /new, /resume, /undo and /redo on the screen's side.
#include "cli/session/task_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/slash_runner.hpp"

namespace tovrin::tui::rozadu {
namespace {

// What the screen showed of the task it leaves: the new task starts with none of it.
void task_screen_record_clear(SessionState& state, bool whole) {
  state.step_list.clear();
  state.task_changed_files.clear();
  state.first_message.reset();
  state.turn_stage = TurnStage::Idle;
  if (!whole) return;
  state.task_name.reset();
  state.note_key.reset();
  state.plan_steps.clear();
  state.spent_micro = 0;
}

}  // namespace

std::optional<std::optional<SessionCommand>> task_command_run(SessionState& state, std::string_view word,
                                                              std::string_view rest,
                                                              const std::vector<std::string_view>& args) {
  using Answer = std::optional<SessionCommand>;
  const bool running = state.turn_stage == TurnStage::Running;
  if (word == "/new" || word == "/undo" || word == "/redo") {
    if (running) {
      after_this_turn(state, word);
      return Answer();
    }
    if (word == "/new") {
      task_screen_record_clear(state, true);
      return Answer(SessionCommand::of(CommandTag::NewTask));
    }
    SessionCommand c = SessionCommand::of(word == "/undo" ? CommandTag::Undo : CommandTag::Redo);
    // Only the first word counts, and only as written.
    if (word == "/undo" && !args.empty() && args.front() == "anyway") c.byte = 1;
    return Answer(std::move(c));
  }
  if (word != "/resume") return std::nullopt;
  if (args.empty()) return Answer(SessionCommand::of(CommandTag::Resume));
  if (running) {
    after_this_turn(state, word);
    return Answer();
  }
  if (const std::optional<std::uint64_t> n = slash_number(args.front())) {
    if (*n == 0) {
      session_notice(state, "/resume N, with the task's number from /resume, or a part of its name");
      return Answer();
    }
    task_screen_record_clear(state, false);
    SessionCommand c = SessionCommand::of(CommandTag::Resume);
    c.number = *n;
    return Answer(std::move(c));
  }
  return Answer(SessionCommand::with_text(CommandTag::ResumeNamed, std::string(trim_white_space(rest))));
}

void earlier_tasks_arrive(SessionState& state, worker_events::EarlierTasks list) {
  state.earlier_tasks.clear();
  TaskListItem item;
  item.query = list.typed;
  item.older = list.left_out;
  item.matches = list.rows.size() + list.left_out;
  for (const worker_events::EarlierTaskRow& row : list.rows) {
    state.earlier_tasks.push_back(ResumeChoice{row.name, row.number, row.steps});
    item.tasks.push_back(TaskListRow{row.number, row.name, row.steps, row.credits, row.started_ms, row.current});
  }
  if (state.typing_text.empty() && !state.earlier_tasks.empty() && !state.card_shown && !state.plan_choice &&
      !state.trust_ask)
    typing_autofill(state, "/resume ", 0);
  session_push_item(state, std::move(item));
}

void undo_result_arrive(SessionState& state, const worker_events::UndoResult& result) {
  session_push_item(state, UndoRedoItem{result.redo, result.done, result.conflicts});
}

}  // namespace tovrin::tui::rozadu
