// Task record updates through the record's JSON object, so that fields this
// module does not know stay exactly as they were.
#include "cli/app/settings/task_record_updates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/files.hpp"
#include "base/json.hpp"

namespace tovrin::app {
namespace {

std::optional<TaskRecord> update(const std::filesystem::path& tasks, std::string_view id,
                                 const std::function<void(TaskRecord&)>& change) {
  // An id names a file in the tasks folder, never a path elsewhere.
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..") return std::nullopt;
  const auto path = tasks / (std::string(id) + ".json");
  auto text = files::read_file_nofollow(path);
  if (!text) return std::nullopt;
  auto record = json::parse_strict_ordered(*text);
  if (!record || !record->is_object()) return std::nullopt;
  change(*record);
  mode_t mode = files::kPrivateFileMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (!files::write_file_atomic(path, json::dump_pretty(*record), mode)) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : std::uint64_t(ms);  // a clock before 1970 counts as 1970
}

std::optional<TaskRecord> task_record_mark_working(const std::filesystem::path& tasks, std::string_view id,
                                                   std::uint64_t now_ms) {
  return update(tasks, id, [&](TaskRecord& r) {
    r["stage"] = "working";
    r["started_ms"] = now_ms;
  });
}

std::optional<TaskRecord> task_record_mark_pid(const std::filesystem::path& tasks, std::string_view id) {
  return update(tasks, id, [](TaskRecord& r) { r["pid"] = std::uint32_t(::getpid()); });
}

std::optional<TaskRecord> task_record_mark_stopped_unbegun(const std::filesystem::path& tasks, std::string_view id,
                                                           std::uint64_t now_ms) {
  return update(tasks, id, [&](TaskRecord& r) {
    r["stage"] = "went_wrong";
    r["outcome"] = "stopped";
    r["last"] = "stopped by you before it began";
    r["ended_ms"] = now_ms;
    r["pid"] = nullptr;
  });
}

std::optional<TaskRecord> task_record_mark_failed_start(const std::filesystem::path& tasks, std::string_view id,
                                                        const Error& error, std::uint64_t now_ms) {
  return update(tasks, id, [&](TaskRecord& r) {
    r["stage"] = "went_wrong";
    r["last"] = "it couldn't begin: " + error.text();
    r["ended_ms"] = now_ms;
    r["pid"] = nullptr;
  });
}

std::optional<TaskRecord> task_record_mark_kept(const std::filesystem::path& tasks, std::string_view id,
                                                std::string_view start, std::uint64_t now_ms) {
  return update(tasks, id, [&](TaskRecord& r) {
    r["start"] = std::string(start);
    r["kept_ms"] = now_ms;
  });
}

}  // namespace tovrin::app
