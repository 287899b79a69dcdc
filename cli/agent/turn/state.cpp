// The state of one open task and the small operations every Part of the turn
// uses on it: sending an event, writing a record line, the mode and the credits left.
#include "cli/agent/turn/state.hpp"

#include "cli/agent/run/background.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"

namespace tovrin::agent {

namespace {
Task<void> sleep_exactly(Wait wait) {
  (void)co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
}
}  // namespace

std::string_view task_mode_word(TaskMode mode) {
  switch (mode) {
    case TaskMode::plan: return "plan";
    case TaskMode::ask: return "ask";
    case TaskMode::go: return "go";
  }
  return "ask";
}

std::optional<TaskMode> parse_task_mode(std::string_view word) {
  if (word == "plan") return TaskMode::plan;
  if (word == "ask" || word == "ask-first") return TaskMode::ask;
  if (word == "go" || word == "go-ahead") return TaskMode::go;
  return std::nullopt;
}

TurnSleep turn_sleep_real() {
  return [](Wait wait) { return sleep_exactly(wait); };
}

TurnState::TurnState(std::string task_id_, std::filesystem::path folder_, std::string model_,
                     TaskOptions options_, EventSink sink)
    : task_id(std::move(task_id_)),
      options(std::move(options_)),
      folder(std::move(folder_)),
      model(std::move(model_)),
      background(std::make_shared<BackgroundCommandSet>()),
      event_sink(std::move(sink)) {}

void turn_emit(TurnState& state, Event event) {
  if (state.event_sink) state.event_sink(std::move(event));
}

void turn_tell_change(TurnState& state, events::Edit edit) {
  // Every change of a file is told to the host once: that is where the task
  // keeps the order of its changes.
  state.changed_in_order.push_back(edit.path);
  turn_emit(state, std::move(edit));
}

void turn_record(TurnState& state, std::string_view kind, json::Json fields) {
  if (!state.record_file) return;
  // What a writing helper's call leaves in the record is the helper's.
  if (state.helper_call && fields.is_object() && !fields.contains("helper")) fields["helper"] = state.helper_call->number;
  record_write(&*state.record_file, kind, std::move(fields));
}

void turn_set_mode(TurnState& state, TaskMode mode) {
  if (mode == TaskMode::go && !state.options.sandboxed) {
    // Go runs commands without asking, which only the sandbox makes safe.
    state.options.mode = TaskMode::ask;
    turn_emit(state, turn_note_info(sandbox_status_note()));
    return;
  }
  state.options.mode = mode;
}

std::uint64_t turn_credits_left(const TurnState& state) {
  return state.spent_micro_credits >= state.options.budget_micro_credits
             ? 0
             : state.options.budget_micro_credits - state.spent_micro_credits;
}

}  // namespace tovrin::agent
