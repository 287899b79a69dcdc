// `tovrin code --bg TASK` and `tovrin code tasks`: starting a task in the
// background in a worktree of its own, the task's own process, and the lists
// and acts of the tasks command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/code/start.hpp"
#include "cli/app/code/task_entry.hpp"
#include "cli/tui/tasks/tasks_screen.hpp"
#include "cli/tui/term/term_input.hpp"

namespace tovrin::app::code {

/// What a start is made from.
struct BackgroundRequest {
  std::string message;               // as the person gave it
  std::string mode;                  // "plan", "ask" or "go"
  std::vector<std::string> args;     // the program's own arguments, its name left out
  std::uint64_t budget = 0;          // millionths of a credit
  std::uint32_t max_steps = 0;
};
/// The record as written, with the started process's id, and whether it waits.
struct BackgroundStarted {
  Entry entry;
  bool waits = false;
};

/// The project a background task works for, from the current folder: the
/// repository's top, or the project of one of our worktrees. Blocking.
Result<std::filesystem::path> tasks_project_root();
/// The terminal the command runs in: the first of standard error, output and
/// input that is one. Blocking.
std::optional<std::string> background_terminal_path();
/// Makes the task's worktree and record and starts its process, detached in a
/// session of its own. Blocking.
Result<BackgroundStarted> background_task_start(const std::filesystem::path& home, const BackgroundRequest& request);
/// The lines printed after a start. Pure apart from reading the limit.
std::vector<std::string> code_bg_lines(const BackgroundStarted& started);
/// The `code --bg` command: checks, the start, and its lines or summary. Blocking.
Status code_bg_command(const std::filesystem::path& home, std::string_view message, std::string_view mode_word,
                       std::uint32_t max_steps, bool json, double budget_credits);

/// The task's own process, `--run=TASK --background-task=ID`: takes the task,
/// waits for its turn and a run slot, does the task in its worktree and
/// records how it ended. Ends the process with the task's status.
Task<Status> code_background_run(std::filesystem::path home, CodeStartArgs args, std::string id);

/// A background task this process opened in its screen: the record as marked
/// open, and the task's lock, held until the task is closed.
struct BackgroundOpened {
  Entry entry;
  std::optional<TaskLock> lock;
};
/// What opening NAME came to: nothing to do here (NAME is no background task,
/// and the session starts as usual), the task opened, or done (the person left
/// the tasks list without choosing one: the command ends without a session).
struct BackgroundOpen {
  std::optional<BackgroundOpened> opened;
  bool done = false;
};
/// Claims the background task `resume_name` (NAME) points to (its id or session from any
/// folder; its name within its project): nothing when NAME is no background
/// task ("latest" never is); the words of one that can't be opened now (open
/// in another screen, kept, never began, its worktree gone). One still working
/// on its own is refused in words, unless `list` (a colour terminal): then the
/// tasks list opens on it, and the task chosen there is claimed in its place.
/// Blocking.
Result<BackgroundOpen> background_task_open(const std::filesystem::path& home, std::string_view resume_name, bool list);
/// After the screen's session: the record takes the stage, question, outcome,
/// steps and last words its session ended with, and the lock goes. Blocking.
void background_task_close(const std::filesystem::path& home, BackgroundOpened& opened);

/// The background tasks of `project`, newest first; every project's with
/// `all` or without a project. Blocking.
std::vector<Entry> background_task_records_for(const std::filesystem::path& home,
                                               const std::optional<std::filesystem::path>& project, bool all);

/// The plain listing `tovrin code tasks` prints without a full screen: the rows
/// gathered (`background_task_records_for`) for `project`, or every project with
/// `all` or without one, under `label`, with the most that run at once and the
/// time now. Blocking.
std::string background_tasks_text(const std::filesystem::path& home, const std::optional<std::filesystem::path>& project,
                                  bool all, std::string_view label, int most, std::uint64_t now_ms);

/// What the tasks command and its list come to: nothing more to do, or the id
/// of the task the person chose to open.
using TasksOutcome = std::optional<std::string>;

/// What the list and the screen start from: the project found here, its label
/// ("this folder" without one), and whether every project's tasks are listed
/// (with `all`, or outside a project); `records` is left for the form that
/// reads them (the JSON list and the full screen gather them into it).
struct TasksViewInputs {
  std::vector<Entry> records;
  std::string label;
  bool all = false;
  std::optional<std::filesystem::path> project;  // the project found here, if any
};
TasksViewInputs code_tasks_view_inputs(bool all);

/// The full-screen list's state over `records`, the task `focus` chosen first
/// (the first task when it is none or gone). Pure apart from the clock's words.
tui::TasksScreenState tasks_screen_state_new(const std::vector<Entry>& records, bool all, std::string label,
                                             std::uint64_t now_ms, int limit,
                                             std::optional<std::string> focus);
/// The rows and counts made again from `records` at `now_ms`; the chosen task
/// kept while it is listed, else the first (none for an empty list). The log
/// tail is the caller's.
void tasks_screen_state_refresh(tui::TasksScreenState& state, const std::vector<Entry>& records,
                                std::uint64_t now_ms);

/// The full-screen list on `terminal` until it is left or a task is opened:
/// each pass reads the records of `project` (every project's with
/// `inputs.all`) and the chosen task's log tail again, draws only when they,
/// the choice or the message changed or a task is at work, and waits at most
/// 500 ms for a key; s and k stop the chosen task or keep its changes and show
/// their words. Puts the terminal into its full-screen mode, in the person's
/// colours, and gives it back. Gives the id of the task to open, or nothing;
/// a terminal that can't be read is the error. Blocking.
Result<TasksOutcome> tasks_screen_loop(tui::TtyTerminal& terminal, tui::TasksScreenState& state,
                                                     const std::filesystem::path& home,
                                                     const std::optional<std::filesystem::path>& project,
                                                     const TasksViewInputs& inputs);

/// The tasks list as one JSON line with `json`, the full-screen list with
/// `colours` (the task `focus` chosen first), else printed once. Gives the id
/// of a task the screen chose with Enter, or nothing. Blocking.
Result<TasksOutcome> code_tasks_view(const std::filesystem::path& home, bool all, bool json,
                                                   bool colours, std::optional<std::string> focus);

/// `tovrin code tasks [stop|keep|drop NAME]`: the list (full screen on a
/// colour terminal, else once, or as JSON), or one act, which ends the process
/// with its status. Gives the id of a task the screen chose to open. Blocking.
Result<TasksOutcome> code_tasks_dispatch(const std::filesystem::path& home, const std::optional<std::string>& verb,
                           const std::optional<std::string>& name, bool all, bool anyway, bool yes, bool json,
                           bool plain);

}  // namespace tovrin::app::code
