// The turn's checkpoints, the background checkpoint, and putting files back for
// a fork or the review. git runs on the blocking pool; the task's state is
// changed on the turn's task only.
#include "cli/agent/checkpoints/task.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

// The store is the task's own, alive across the wait.
Task<Result<std::string>> snapshot(const CheckpointStore& store) {
  auto work = [&store] { return checkpoint_snapshot_tree(store); };
  co_return co_await run_blocking(work);
}

bool background_running(const TurnState& state) {
  return state.background && !background_tasks_snapshot(*state.background).empty();
}

void record_checkpoint(TurnState& state, const CheckpointPair& pair, bool background,
                       const std::optional<std::string>& put_back) {
  json::Json fields{{"before", pair.before}, {"after", pair.after}};
  if (background) fields["background"] = true;
  if (put_back) fields["put_back"] = *put_back;
  turn_record(state, "checkpoint", std::move(fields));
}

// A new change of the task: on the undo stack, with its (empty) list of notes.
void push_change(TaskCheckpoints& c, CheckpointPair pair) {
  c.undo_stack.push_back(std::move(pair));
  c.note_ids.emplace_back();
}

}  // namespace

std::optional<std::string> checkpoint_store_attach(TurnState& state, const fs::path& home) {
  auto opened = checkpoint_store_open(home / "code" / "snapshots", state.folder);
  if (opened) {
    state.checkpoints.checkpoint_store = std::move(*opened);
    return std::nullopt;
  }
  return "no checkpoints for this task, so no undo: " + outside_line(opened.error().text());
}

Task<std::optional<std::string>> checkpoint_background_changes(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  if (!c.pending_tree || !c.checkpoint_store) co_return std::nullopt;
  auto now = co_await snapshot(*c.checkpoint_store);
  if (!now) co_return std::nullopt;
  if (*now != *c.pending_tree) {
    CheckpointStore store = *c.checkpoint_store;
    const std::string before = *c.pending_tree, after = *now;
    auto list = [&] { return checkpoint_changed_files(store, before, after); };
    auto changed = co_await run_blocking(list);
    CheckpointPair pair{before, after};
    record_checkpoint(state, pair, true, std::nullopt);
    push_change(c, pair);
    c.background_checkpoints.insert(after);
    std::vector<std::string> paths;
    if (changed)
      for (const CheckpointChangedFile& f : *changed) paths.push_back(f.path);
    if (!paths.empty())
      turn_emit(state, turn_note_info(fmt::format(
                           "background commands changed {} since tovrin code last answered; /undo puts {} back",
                           outside_line(tools::join(paths, ", ")), paths.size() == 1 ? "it" : "them")));
  }
  if (background_running(state)) c.pending_tree = *now;
  else c.pending_tree.reset();
  co_return *now;
}

Task<void> turn_checkpoint_make(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  c.redo_stack.clear();
  c.redo_note_ids.clear();
  c.message_tree.reset();
  std::optional<std::string> taken = co_await checkpoint_background_changes(state);
  if (taken) {
    c.pending_tree.reset();
    if (background_running(state) && !c.turn_before_tree) c.turn_before_tree = taken;
  }
  if (!c.checkpoint_store) co_return;
  if (taken) {
    c.message_tree = std::move(taken);
  } else {
    auto now = co_await snapshot(*c.checkpoint_store);
    if (now) c.message_tree = std::move(*now);
  }
}

Task<void> checkpoint_before_change(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  c.change_count += 1;
  if (c.turn_before_tree || !c.checkpoint_store) co_return;
  auto tree = co_await snapshot(*c.checkpoint_store);
  if (tree) c.turn_before_tree = std::move(*tree);
  else turn_emit(state, turn_note_info("no checkpoint before this change: " + outside_line(tree.error().text())));
}

Task<std::optional<std::string>> checkpoint_if_wanted(TurnState& state) {
  if (!state.checkpoints.checkpoint_store) co_return std::nullopt;
  auto tree = co_await snapshot(*state.checkpoints.checkpoint_store);
  if (!tree) co_return std::nullopt;
  co_return std::move(*tree);
}

Task<Result<std::vector<std::string>>> checkpoint_paths_between(TurnState& state, std::string before,
                                                                std::string after) {
  if (!state.checkpoints.checkpoint_store) co_return fail("this task keeps no checkpoints");
  CheckpointStore store = *state.checkpoints.checkpoint_store;
  auto list = [&] { return checkpoint_changed_files(store, before, after); };
  auto changed = co_await run_blocking(list);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  std::vector<std::string> paths;
  for (const CheckpointChangedFile& f : *changed) paths.push_back(f.path);
  co_return paths;
}

Task<void> turn_checkpoint_after(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  std::optional<std::string> before = std::move(c.turn_before_tree);
  c.turn_before_tree.reset();
  if (before && c.checkpoint_store) {
    auto after = co_await snapshot(*c.checkpoint_store);
    if (after && *after != *before) {
      CheckpointPair pair{*before, *after};
      record_checkpoint(state, pair, false, std::nullopt);
      // The turn's own change: its list of notes comes with the turn's end, which
      // knows which notes the turn was given.
      c.undo_stack.push_back(std::move(pair));
    }
  }
  co_await turn_checkpoint_snapshot(state);
}

Task<void> turn_checkpoint_snapshot(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  if (!background_running(state) || c.pending_tree || !c.checkpoint_store) co_return;
  auto watch = co_await snapshot(*c.checkpoint_store);
  if (watch) c.pending_tree = std::move(*watch);
}

Task<std::optional<std::string>> turn_mark_snapshot(TurnState& state, bool again) {
  if (!again) co_return state.checkpoints.message_tree;
  co_return co_await checkpoint_if_wanted(state);
}

Task<void> checkpoint_watch_past_put_back(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  if (!c.pending_tree || !c.checkpoint_store) co_return;
  auto now = co_await snapshot(*c.checkpoint_store);
  if (now) c.pending_tree = std::move(*now);
}

Task<void> turn_take_waiting_checkpoint(TurnState& state) {
  if (!state.checkpoints.pending_tree || background_running(state)) co_return;
  (void)co_await checkpoint_background_changes(state);
}

Task<FilesMark> turn_files_mark(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  if (!c.checkpoint_store) co_return FilesMark(c.change_count);
  auto tree = co_await snapshot(*c.checkpoint_store);
  if (!tree) co_return FilesMark(c.change_count);
  co_return FilesMark(std::move(*tree));
}

Task<Result<std::vector<std::string>>> checkpoint_files_back(TurnState& state, std::size_t number) {
  const std::size_t entry = number == 0 ? 0 : number - 1;
  if (entry >= state.marks.size() || !state.marks[entry].files)
    co_return fail(fmt::format("the files before message {} weren't kept, so they can't go back", number));
  TaskCheckpoints& c = state.checkpoints;
  if (!c.checkpoint_store) co_return fail("this task keeps no checkpoints, so the files can't go back");
  auto now = co_await snapshot(*c.checkpoint_store);
  if (!now) co_return std::unexpected(now.error());
  const std::string target = *state.marks[entry].files;
  if (*now == target) co_return std::vector<std::string>{};
  CheckpointStore store = *c.checkpoint_store;
  const std::string current = *now;
  auto work = [&] { return checkpoint_changed_paths(store, target, current, true); };
  auto put = co_await run_blocking(work);
  if (!put) co_return std::unexpected(put.error());
  ++state.change_count;
  co_return std::move(put->written);
}

Task<Result<std::pair<std::string, bool>>> checkpoint_restore(TurnState& state, std::string path, std::string tree,
                                                               std::string label) {
  TaskCheckpoints& c = state.checkpoints;
  if (!c.checkpoint_store) co_return fail("this task keeps no record of its changes, so nothing can be put back");
  bool is_start = false;
  for (const CheckpointPair& p : c.undo_stack) is_start = is_start || p.before == tree;
  if (!is_start) co_return fail("that isn't a point this task's changes start from");
  // While background commands are watched, what they changed so far is theirs,
  // caught first; the put-back after it is the person's own.
  std::optional<std::string> caught = co_await checkpoint_background_changes(state);
  Result<std::string> before = caught ? std::move(*caught) : std::string();
  if (!caught) before = co_await snapshot(*c.checkpoint_store);
  if (!before) co_return std::unexpected(before.error());
  CheckpointStore store = *c.checkpoint_store;
  auto put = [&] { return checkpoint_path_restore(store, tree, path); };
  Status restored = co_await run_blocking(put);
  if (!restored) co_return std::unexpected(restored.error());
  auto after = co_await snapshot(*c.checkpoint_store);
  if (!after) co_return std::unexpected(after.error());
  c.change_count += 1;
  ++state.change_count;
  if (*after == *before) co_return std::pair{std::move(path), false};
  CheckpointPair pair{*before, *after};
  record_checkpoint(state, pair, false, path);
  push_change(c, pair);
  if (c.pending_tree) c.pending_tree = *after;
  c.put_backs[*after] = path;
  c.redo_stack.clear();
  c.redo_note_ids.clear();
  std::string sentence = fmt::format("(The person put back {} as it was {}, from the review.)", path, label);
  state.note = state.note ? *state.note + "\n" + sentence : sentence;
  co_return std::pair{std::move(path), true};
}

}  // namespace tovrin::agent
