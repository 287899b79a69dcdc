// The background tasks screen: the tasks grouped by how they stand, one chosen
// with the arrow keys, its log below, and the keys that open, stop or keep it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui {

/// One task as the screen shows it; its words are made by the tasks' owner.
struct TaskRow {
  std::string id, name, project_label;
  std::uint8_t stage = 0;  // starting 0, working 1, needs_you 2, done 3, went_wrong 4
  bool in_screen = false, kept = false;
  std::string face, line, budget, elapsed;
  bool budget_names_credits = true;
  std::optional<std::string> place_words;
  std::string worktree;  // empty for a task run in the project folder itself (code --run)
  std::string project;   // the project folder
};

struct TasksScreenState {
  std::vector<TaskRow> rows;
  std::string label;
  bool every_project = false;
  std::string counts;  // "1 of 2 running"
  std::uint64_t now_ms = 0;  // when the rows were gathered
  int max_running = 0;       // how many background tasks run at once
  std::optional<std::string> selected;
  std::vector<std::string> log_lines;
  std::optional<std::string> notice;
};

enum class TasksKey : std::uint8_t { stay, leave, open, stop, keep };
struct TasksKeyResult {
  TasksKey kind = TasksKey::stay;
  std::string id;
};

/// Draws the whole screen. Nothing fails.
void background_tasks_screen_draw(const TasksScreenState& state, Buffer& buf, const Theme& theme);
/// A key: moves the choice, sets the notice, or gives an act on the chosen task.
TasksKeyResult background_tasks_key(TasksScreenState& state, const KeyEvent& key);

}  // namespace tovrin::tui
