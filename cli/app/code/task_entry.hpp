// Task record files: the `Entry` of a task in code/tasks, written whole (sealed
// when a sealing key is set) and read back tolerantly, the task's lock, and the
// paths beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::app::code {

enum class TaskState : std::uint8_t { starting, working, needs_you, done, went_wrong };
std::string_view task_state_word(TaskState state);
/// A state from its word; any other word is the reader's unknown-variant
/// error, naming the five words. Pure.
Result<TaskState> task_state_from_word(std::string_view word);

struct Entry {
  std::string id, name, message, project, worktree, worktree_name;
  std::optional<std::string> start, session, place, model;
  std::string mode;
  std::uint64_t budget = 0;
  std::uint32_t max_steps = 0;
  TaskState stage = TaskState::starting;
  std::optional<std::uint32_t> pid;
  bool in_screen = false;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> started_ms, ended_ms;
  std::uint64_t spent = 0;
  std::uint32_t steps = 0;
  std::string last;
  std::optional<std::string> question, outcome;
  std::optional<std::uint64_t> kept_ms;
  bool operator==(const Entry&) const = default;
};

/// `code/tasks` in the home folder.
std::filesystem::path code_tasks_folder(const std::filesystem::path& home);
/// The task records' folder beside a records folder: its parent joined with
/// "tasks" (`<home>/code/sessions` gives `<home>/code/tasks`); the folder itself
/// joined with "tasks" when it has no parent. Pure.
std::filesystem::path task_records_folder(const std::filesystem::path& folder);
/// The record's compact JSON, keys in record order; an error for a path that
/// is not UTF-8. Pure.
Result<std::string> task_record_json(const Entry& entry);
/// One record from JSON text: keys in any order, unknown keys ignored, the
/// required ones present, no key twice, nothing after the object. Pure.
Result<Entry> task_record_parse(std::string_view text);
/// Writes `folder/ID.json` whole through `.ID.PID.new` (0600, synced, renamed).
/// Blocking.
Status task_record_write(const std::filesystem::path& folder, const Entry& entry);
/// The readable record of a task, opening a sealed one with the process key. Blocking.
std::optional<Entry> task_record_read(const std::filesystem::path& folder, std::string_view id);
/// Reads the task's record, changes it and writes it back whole, all under the
/// record's flock (the one task_record_write takes), so a mark another process
/// makes meanwhile is neither read stale nor written over; a sealed record
/// stays sealed. The record written, or nothing when it can't be read or
/// written. Blocking.
std::optional<Entry> task_record_change(const std::filesystem::path& folder, std::string_view id,
                                        const std::function<void(Entry&)>& change);

/// An open lock file holding the task's lock until it is closed.
class TaskLock {
 public:
  explicit TaskLock(int fd) : fd_(fd) {}
  TaskLock(TaskLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TaskLock& operator=(TaskLock&&) = delete;
  ~TaskLock();

 private:
  int fd_ = -1;
};
/// Takes the task's lock once, without waiting; nothing when another holds it. Blocking.
std::optional<TaskLock> task_lock_acquire(const std::filesystem::path& folder, std::string_view id);
/// Whether another process holds the task's lock; never creates the file. Blocking.
bool task_lock_try(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path task_log_path(const std::filesystem::path& folder, std::string_view id);

}  // namespace tovrin::app::code
