// Updates of a task record `<id>.json` in the tasks folder: the few fields the
// runner sets, every other field kept as it is. Failures give nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tovrin::app {

/// Milliseconds since 1970, now; 0 when the clock is before 1970.
std::uint64_t now_unix_ms();

/// A task record as read from its file, keys in the file's order.
using TaskRecord = nlohmann::ordered_json;

/// Each reads `<id>.json`, sets its fields, writes it back whole (temporary
/// file and rename, mode kept) and gives the updated record; nothing when the
/// record cannot be read, is not an object, or cannot be written. Blocking.
std::optional<TaskRecord> task_record_mark_working(const std::filesystem::path& tasks, std::string_view id,
                                                   std::uint64_t now_ms = now_unix_ms());
std::optional<TaskRecord> task_record_mark_pid(const std::filesystem::path& tasks, std::string_view id);
std::optional<TaskRecord> task_record_mark_stopped_unbegun(const std::filesystem::path& tasks, std::string_view id,
                                                           std::uint64_t now_ms = now_unix_ms());
std::optional<TaskRecord> task_record_mark_failed_start(const std::filesystem::path& tasks, std::string_view id,
                                                        const Error& error, std::uint64_t now_ms = now_unix_ms());
std::optional<TaskRecord> task_record_mark_kept(const std::filesystem::path& tasks, std::string_view id,
                                                std::string_view start, std::uint64_t now_ms = now_unix_ms());

}  // namespace tovrin::app
