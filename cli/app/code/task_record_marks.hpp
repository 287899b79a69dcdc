// The few fields of a task record that its own process and /keep set, each
// read and written back through the record's reader and writer, so a sealed
// record stays sealed and every other field stays as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "cli/app/code/task_entry.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::code {

/// Each reads the task's record, sets its fields, writes it back and gives the
/// record written; nothing when it can't be read or written (the failure is
/// dropped: the caller goes on), under the record's flock. Blocking.
/// Stage working, `started_ms` now.
std::optional<Entry> task_record_mark_working(const std::filesystem::path& tasks, std::string_view id,
                                              std::uint64_t now_ms = hosting::unix_now_ms());
/// `pid` this process's id.
std::optional<Entry> task_record_mark_pid(const std::filesystem::path& tasks, std::string_view id);
/// Stage went_wrong, outcome "stopped", last "stopped by you before it began", `ended_ms` now, no pid.
std::optional<Entry> task_record_mark_stopped_unbegun(const std::filesystem::path& tasks, std::string_view id,
                                                      std::uint64_t now_ms = hosting::unix_now_ms());
/// Stage went_wrong, last "it couldn't begin: " and the error with its causes,
/// `ended_ms` now, no pid; the outcome stays as it was.
std::optional<Entry> task_record_mark_failed_start(const std::filesystem::path& tasks, std::string_view id,
                                                   const Error& error, std::uint64_t now_ms = hosting::unix_now_ms());
/// `start` the given point, `kept_ms` now.
std::optional<Entry> task_record_mark_kept(const std::filesystem::path& tasks, std::string_view id,
                                           std::string_view start, std::uint64_t now_ms = hosting::unix_now_ms());

}  // namespace tovrin::app::code
