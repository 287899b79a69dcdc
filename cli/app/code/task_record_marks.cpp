// The marks a task's own process and /keep set in its record.
#include "cli/app/code/task_record_marks.hpp"

#include <unistd.h>

#include <functional>
#include <string>

namespace tovrin::app::code {

std::optional<Entry> task_record_mark_working(const std::filesystem::path& tasks, std::string_view id,
                                              std::uint64_t now_ms) {
  return task_record_change(tasks, id, [&](Entry& e) {
    e.stage = TaskState::working;
    e.started_ms = now_ms;
  });
}

std::optional<Entry> task_record_mark_pid(const std::filesystem::path& tasks, std::string_view id) {
  return task_record_change(tasks, id, [](Entry& e) { e.pid = std::uint32_t(::getpid()); });
}

std::optional<Entry> task_record_mark_stopped_unbegun(const std::filesystem::path& tasks, std::string_view id,
                                                      std::uint64_t now_ms) {
  return task_record_change(tasks, id, [&](Entry& e) {
    e.stage = TaskState::went_wrong;
    e.outcome = "stopped";
    e.last = "stopped by you before it began";
    e.ended_ms = now_ms;
    e.pid.reset();
  });
}

std::optional<Entry> task_record_mark_failed_start(const std::filesystem::path& tasks, std::string_view id,
                                                   const Error& error, std::uint64_t now_ms) {
  return task_record_change(tasks, id, [&](Entry& e) {
    e.stage = TaskState::went_wrong;
    e.last = "it couldn't begin: " + error.text();
    e.ended_ms = now_ms;
    e.pid.reset();
  });
}

std::optional<Entry> task_record_mark_kept(const std::filesystem::path& tasks, std::string_view id,
                                           std::string_view start, std::uint64_t now_ms) {
  return task_record_change(tasks, id, [&](Entry& e) {
    e.start = std::string(start);
    e.kept_ms = now_ms;
  });
}

}  // namespace tovrin::app::code
