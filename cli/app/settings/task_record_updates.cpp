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
  mode_t mode = files::kPrivateFileMode;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  mode = st.st_mode & 07777;
  // Under the record's lock: another tovrin marking the same record at the
  // same moment keeps its mark.
  std::optional<TaskRecord> changed;
  Status done = files::update_state_file(
      path,
      [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
        if (!text) return fail("no record");
        auto record = json::parse_strict_ordered(*text);
        if (!record || !record->is_object()) return fail("not a record");
        change(*record);
        std::string written = json::dump_pretty(*record);
        changed = std::move(*record);
        return std::optional<std::string>(std::move(written));
      },
      mode);
  if (!done) return std::nullopt;
  return changed;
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
