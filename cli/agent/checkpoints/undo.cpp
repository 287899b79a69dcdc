// Undo and redo of a turn: moving the project's files between the task's
// checkpoints, with what the model and the person are told.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/turn/memory_turn.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

std::string undo_joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string is_or_are(const std::vector<std::string>& paths) { return paths.size() == 1 ? " is" : " are"; }

// The arguments are the caller's own, alive across the wait.
Task<Result<PathsPutBack>> put_back(const CheckpointStore& store, const std::string& target, const std::string& current,
                                    bool force) {
  auto work = [&] { return checkpoint_changed_paths(store, target, current, force); };
  co_return co_await run_blocking(work);
}

// What the model and the person hear after an undo of `pair`.
void undo_words(TurnState& state, const CheckpointPair& pair, const std::vector<std::string>& restored) {
  const TaskCheckpoints& c = state.checkpoints;
  const std::string paths = undo_joined(restored);
  state.note = "(The person undid your last turn: " + paths + is_or_are(restored) + " back as they were.)";
  if (c.background_checkpoints.contains(pair.after)) {
    state.note = "(The person undid what background commands changed since your last answer: " + paths +
                 is_or_are(restored) + " back as they were.)";
    std::string told = "that undid what background commands changed since tovrin code last answered: " +
                       outside_line(paths) + "; if one of those was your own change, /redo brings it back";
    if (state.background && !background_tasks_snapshot(*state.background).empty())
      told += "; a background command still runs, and may change them again";
    turn_emit(state, turn_note_info(told));
  }
  if (auto label = c.put_backs.find(pair.after); label != c.put_backs.end()) {
    state.note = "(The person undid putting back " + label->second + ": it is as your changes left it again.)";
    turn_emit(state, turn_note_info("that undid putting back " + outside_line(label->second) +
                                    ": it's as it was before you put it back"));
  }
}

}  // namespace

Task<UndoAnswer> turn_undo(TurnState& state, bool anyway) {
  TaskCheckpoints& c = state.checkpoints;
  (void)co_await checkpoint_background_changes(state);
  if (c.undo_stack.empty() || !c.checkpoint_store) co_return std::nullopt;
  const CheckpointPair pair = c.undo_stack.back();
  auto put = co_await put_back(*c.checkpoint_store, pair.before, pair.after, anyway);
  if (!put) co_return UndoAnswer(put.error().text());
  if (!put->changed.empty() && !anyway) co_return UndoAnswer(UndoResult{{}, std::move(put->changed)});
  // The notes the turn was given count against them; a failed save of the marks is dropped.
  std::vector<std::string> notes;
  if (!c.note_ids.empty()) {
    notes = std::move(c.note_ids.back());
    c.note_ids.pop_back();
  }
  if (state.memory_notes && !notes.empty()) {
    const std::vector<std::uint64_t> ids = memory_note_ids_of(notes);
    auto mark_notes = [&state, &ids] { (void)memory::memory_notes_mark(*state.memory_notes, ids, false); };
    co_await run_blocking(mark_notes);
  }
  c.undo_stack.pop_back();
  ++state.change_count;
  // The skills used for the change now count against them, each told on its card.
  // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
  const std::string undone = pair.after;
  Result<std::vector<std::string>> skills = std::vector<std::string>{};
  auto mark_skills = [&state, &undone, &skills] { skills = turn_skills_undone(state, undone); };
  co_await run_blocking(mark_skills);
  // A record that can't be kept marks nothing: the undo goes on without it, and says so once.
  if (!skills) {
    turn_skills_record_trouble(state, skills.error().text());
    skills = std::vector<std::string>{};
  }
  for (const std::string& name : *skills) turn_emit(state, events::Skill{name, "against", "you undid it", {}, {}});
  turn_record(state, "undo", json::Json{{"restored", put->written}});
  co_await checkpoint_watch_past_put_back(state);
  undo_words(state, pair, put->written);
  c.redo_stack.push_back(pair);
  c.redo_note_ids.push_back(std::move(notes));
  co_return UndoAnswer(UndoResult{std::move(put->written), std::move(put->changed)});
}

Task<UndoAnswer> turn_redo(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  if (c.redo_stack.empty() || !c.checkpoint_store) co_return std::nullopt;
  // What background commands changed since the last look is theirs, kept
  // before the redo writes over it.
  (void)co_await checkpoint_background_changes(state);
  const CheckpointPair pair = c.redo_stack.back();
  auto put = co_await put_back(*c.checkpoint_store, pair.after, pair.before, true);
  if (!put) co_return UndoAnswer(put.error().text());
  c.redo_stack.pop_back();
  ++state.change_count;
  turn_record(state, "redo", json::Json{{"restored", put->written}});
  co_await checkpoint_watch_past_put_back(state);
  state.note.reset();
  c.undo_stack.push_back(pair);
  // The notes go back with their change, so the two stacks stay in step.
  std::vector<std::string> notes;
  if (!c.redo_note_ids.empty()) {
    notes = std::move(c.redo_note_ids.back());
    c.redo_note_ids.pop_back();
  }
  c.note_ids.push_back(std::move(notes));
  co_return UndoAnswer(UndoResult{std::move(put->written), std::move(put->changed)});
}

}  // namespace tovrin::agent
