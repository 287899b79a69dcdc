// Background tasks as every process sees them: the tasks folder read and
// settled, the queue and the run slots made of nothing but records and lock
// files, the summary and the plain words of a task, and the three acts done
// from outside a task's process (stop, keep, drop).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cli/app/code/task_entry.hpp"

namespace tovrin::app::code {

/// How many background tasks work at once: TOVRIN_BACKGROUND_TASKS when it is
/// a whole number from 1 to 8 (an optional "+", white space around), else 2.
int background_task_limit();
/// The same from the variable's value, unset as nothing. Pure.
int background_task_limit_of(std::optional<std::string_view> value);

/// Every readable record of the folder, newest first (created_ms, then id,
/// both descending), as stored. A missing folder gives none. Blocking.
std::vector<Entry> background_task_records_read(const std::filesystem::path& folder);
/// A record as it stands once its process is known to be gone: a finished
/// record, or one whose lock is held, as it is; otherwise taken from the
/// session's record lines (when `sessions` is given) or marked as ended
/// before it began. Writes nothing. Blocking.
Entry task_record_settle(const std::filesystem::path& folder, Entry entry,
                         const std::optional<std::filesystem::path>& sessions, std::uint64_t now_ms);
/// The folder's records, each settled. Blocking.
std::vector<Entry> background_task_records_matching(const std::filesystem::path& folder,
                                                    const std::filesystem::path& sessions);

/// Whether no live task in stage starting is ahead of `entry` in the queue
/// (created_ms, then id). Blocking.
bool task_queue_turn(const std::filesystem::path& folder, const Entry& entry);
/// Whether `a` is ahead of `b` in the queue. Pure.
bool task_queue_ahead(const Entry& a, const Entry& b);
/// The lowest free run slot among 1 to `limit` (0 counts as 1), held while the
/// lock lives; nothing when all are taken or the slots folder can't be made. Blocking.
std::optional<TaskLock> task_slot_take(const std::filesystem::path& folder, int limit);
/// Slot `number` of the `slots` folder, when its lock is granted without waiting.
std::optional<TaskLock> task_slot_try(const std::filesystem::path& slots, int number);

/// The last `count` lines of the task's log, sealed lines opened (those that
/// don't open are left out); none when it can't be read. Blocking.
std::vector<std::string> task_log_tail(const std::filesystem::path& folder, std::string_view id, std::size_t count);

/// The task's line: how it stands, in words. Pure.
std::string background_tasks_line(const Entry& entry);
/// "waits to start", "0 s", "59 s", "12 min", "1 h 30 min". Pure.
std::string task_elapsed_text(const Entry& entry, std::uint64_t now_ms);
/// The budget's words and whether they name credits: ("no credits", false) on a
/// place that costs none, else (the budget in credits, true).
struct TaskBudgetText {
  std::string text;
  bool names_credits = true;
  bool operator==(const TaskBudgetText&) const = default;
};
/// The budget's words for a task's row. Pure.
TaskBudgetText task_budget_text(const Entry& entry);
/// "1 of 2 running, 1 waiting to start". Pure.
std::string background_tasks_counts_text(const std::vector<Entry>& records, int most);
/// The face of a task's row. Pure.
std::string_view task_face(const Entry& entry);
/// The plain listing of `records` (already gathered, in their order), lines
/// ending in a line feed. Pure. `background_tasks_text` gathers the rows and
/// gives this.
std::string background_tasks_listing(const std::vector<Entry>& records, bool all, std::string_view label, int most,
                                     std::uint64_t now_ms);
/// The task's summary object (keys in ascending order). Pure.
nlohmann::json task_summary_json(const Entry& entry, std::uint64_t now_ms);

/// "no files", "a.c", "a.c and b.c", "a.c, b.c and 3 more". Pure.
std::string task_files_text(const std::vector<std::string>& files);
/// The one record the query points to: its session id, its id, its name or a
/// part of it only one task has; the words for none or several. Pure.
Result<Entry> tasks_find_by_name(const std::vector<Entry>& records, std::string_view query);

/// A task's worktree name from its name: ASCII letters and digits, single
/// hyphens between, at most 40 characters; nothing when none is left. Pure.
std::optional<std::string> task_worktree_slug(std::string_view name);
/// The title, or the title with " 2", " 3", ... when another task of the
/// project (paths compared by their components) has that name among the
/// folder's records (compared lower-cased). Blocking.
std::string task_name_unique(const std::filesystem::path& folder, const std::filesystem::path& project,
                             std::string_view title);
/// The arguments of the task's own process: --bg TASK becomes --run=TASK and
/// --background-task=ID comes before a "--", or last. Pure.
std::vector<std::string> background_child_args(const std::vector<std::string>& args, std::string_view message,
                                               std::string_view id);
/// The notice of a task that ended or waits. Pure.
std::string background_notice_text(const Entry& entry);
/// The bytes that carry one notice to the terminal the task came from: the
/// desktop notification its environment asks for (passed through tmux inside a
/// non-empty TMUX), else the bell unless TOVRIN_BELL is off. Reads the
/// environment.
std::string background_notice_bytes(std::string_view text);

/// The process that holds the task's lock file, read from the system's table
/// of locks; nothing when none holds it or the table can't be read. Blocking.
std::optional<pid_t> task_lock_holder(const std::filesystem::path& folder, std::string_view id);
/// The start time of a process in clock ticks since boot; nothing when it is gone. Blocking.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

/// What a stop did.
enum class TaskStopped : std::uint8_t { stopped, not_running };
/// Ends the task's process group: SIGTERM, up to 10 s, then SIGKILL and up to
/// 2 s. Signals only a process that still is the one holding the task's lock
/// (its start time compared before each signal). Blocking.
Result<TaskStopped> task_stop(const std::filesystem::path& folder, const Entry& entry);

/// What keeping gave: the files kept, or (not kept) the project's files that
/// changed since the task began.
struct TaskKept {
  bool kept = false;
  std::vector<std::string> files;
};
/// Lays the task's changes into the project under its lock, then removes its
/// worktree and marks the record kept. Blocking.
Result<TaskKept> task_keep(const std::filesystem::path& folder, const Entry& entry,
                           const std::filesystem::path& stores, bool force);
/// What dropping gave: the task's unkept files, and whether it went.
struct TaskDropped {
  bool dropped = false;
  std::vector<std::string> files;
};
/// Under the task's lock: with unkept changes and no `force`, only their list;
/// otherwise its worktree and its files in the tasks folder go. Blocking.
Result<TaskDropped> task_drop(const std::filesystem::path& folder, const Entry& entry,
                              const std::filesystem::path& stores, bool force);
/// Removes the task's worktree: through git when it is one of the project's,
/// otherwise its folder, but only a real folder inside the worktrees' folder
/// of the task's project. Never fails. Blocking.
void task_worktree_remove(const Entry& entry);
/// Removes ID.json, ID.lock, ID.log and ID.out. Blocking.
void task_files_remove(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path task_out_path(const std::filesystem::path& folder, std::string_view id);

}  // namespace tovrin::app::code
