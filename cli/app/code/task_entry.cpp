// Writing, reading and locking task records.
#include "cli/app/code/task_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <system_error>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/secrets/seal.hpp"
#include "cli/app/secrets/sealing_key.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStates[] = {"starting", "working", "needs_you", "done", "went_wrong"};

template <class T>
json::OrderedJson or_null(const std::optional<T>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

bool utf8(std::string_view text) { return to_valid_utf8(text) == text; }

// Field readers: a present key of the wrong type is an error; null is a value
// only of the keys that may be null.
enum class Key : std::uint8_t { required, nullable, defaulted };
struct Reader {
  const json::Json& object;
  template <class T>
  Result<std::optional<T>> get(const char* key, Key kind) {
    const bool required = kind == Key::required;
    auto it = object.find(key);
    if (it == object.end() || (it->is_null() && kind == Key::nullable)) {
      if (required) return fail(fmt::format("missing field `{}`", key));
      return std::optional<T>();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return std::unexpected(json::invalid_type(*it, "a string").context(key));
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return std::unexpected(json::invalid_type(*it, "a boolean").context(key));
    } else {
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max())
        return std::unexpected(json::invalid_type(*it, "an unsigned integer").context(key));
    }
    return std::optional<T>(it->get<T>());
  }
};

}  // namespace

std::string_view task_state_word(TaskState state) { return kStates[std::size_t(state)]; }

Result<TaskState> task_state_from_word(std::string_view word) {
  auto found = std::find(std::begin(kStates), std::end(kStates), word);
  if (found == std::end(kStates))
    return fail(fmt::format("unknown variant `{}`, expected one of `starting`, `working`, `needs_you`, `done`, "
                            "`went_wrong`",
                            word));
  return TaskState(found - std::begin(kStates));
}

fs::path code_tasks_folder(const fs::path& home) { return home / "code" / "tasks"; }

fs::path task_records_folder(const fs::path& folder) {
  // A trailing "/" leaves an empty last part, which names no folder of its own.
  const fs::path named = !folder.empty() && folder.filename().empty() ? folder.parent_path() : folder;
  if (!named.has_relative_path() || !named.has_parent_path()) return named / "tasks";
  return named.parent_path() / "tasks";
}

Result<std::string> task_record_json(const Entry& e) {
  for (const std::string* path : {&e.project, &e.worktree})
    if (Result<std::string> text = path_text(*path); !text) return fail(text.error());
  json::OrderedJson j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["message"] = e.message;
  j["project"] = e.project;
  j["worktree"] = e.worktree;
  j["worktree_name"] = e.worktree_name;
  j["start"] = or_null(e.start);
  j["session"] = or_null(e.session);
  j["place"] = or_null(e.place);
  j["model"] = or_null(e.model);
  j["mode"] = e.mode;
  j["budget"] = e.budget;
  j["max_steps"] = e.max_steps;
  j["stage"] = std::string(task_state_word(e.stage));
  j["pid"] = or_null(e.pid);
  j["in_screen"] = e.in_screen;
  j["created_ms"] = e.created_ms;
  j["started_ms"] = or_null(e.started_ms);
  j["ended_ms"] = or_null(e.ended_ms);
  j["spent"] = e.spent;
  j["steps"] = e.steps;
  j["last"] = e.last;
  j["question"] = or_null(e.question);
  j["outcome"] = or_null(e.outcome);
  j["kept_ms"] = or_null(e.kept_ms);
  return json::dump_compact(j);
}

Result<Entry> task_record_parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct Entry"));
  Reader r{*parsed};
  Entry e;
  e.id = *TOVRIN_TRY(r.get<std::string>("id", Key::required));
  e.name = *TOVRIN_TRY(r.get<std::string>("name", Key::required));
  e.message = *TOVRIN_TRY(r.get<std::string>("message", Key::required));
  e.project = *TOVRIN_TRY(r.get<std::string>("project", Key::required));
  e.worktree = *TOVRIN_TRY(r.get<std::string>("worktree", Key::required));
  e.worktree_name = *TOVRIN_TRY(r.get<std::string>("worktree_name", Key::required));
  e.start = TOVRIN_TRY(r.get<std::string>("start", Key::nullable));
  e.session = TOVRIN_TRY(r.get<std::string>("session", Key::nullable));
  e.place = TOVRIN_TRY(r.get<std::string>("place", Key::nullable));
  e.model = TOVRIN_TRY(r.get<std::string>("model", Key::nullable));
  e.mode = *TOVRIN_TRY(r.get<std::string>("mode", Key::required));
  e.budget = *TOVRIN_TRY(r.get<std::uint64_t>("budget", Key::required));
  e.max_steps = *TOVRIN_TRY(r.get<std::uint32_t>("max_steps", Key::required));
  const std::string stage = *TOVRIN_TRY(r.get<std::string>("stage", Key::required));
  e.stage = TOVRIN_TRY(task_state_from_word(stage));
  e.pid = TOVRIN_TRY(r.get<std::uint32_t>("pid", Key::nullable));
  e.in_screen = TOVRIN_TRY(r.get<bool>("in_screen", Key::defaulted)).value_or(false);
  e.created_ms = *TOVRIN_TRY(r.get<std::uint64_t>("created_ms", Key::required));
  e.started_ms = TOVRIN_TRY(r.get<std::uint64_t>("started_ms", Key::nullable));
  e.ended_ms = TOVRIN_TRY(r.get<std::uint64_t>("ended_ms", Key::nullable));
  e.spent = TOVRIN_TRY(r.get<std::uint64_t>("spent", Key::defaulted)).value_or(0);
  e.steps = TOVRIN_TRY(r.get<std::uint32_t>("steps", Key::defaulted)).value_or(0);
  e.last = TOVRIN_TRY(r.get<std::string>("last", Key::defaulted)).value_or("");
  e.question = TOVRIN_TRY(r.get<std::string>("question", Key::nullable));
  e.outcome = TOVRIN_TRY(r.get<std::string>("outcome", Key::nullable));
  e.kept_ms = TOVRIN_TRY(r.get<std::uint64_t>("kept_ms", Key::nullable));
  return e;
}

Status task_record_write(const fs::path& folder, const Entry& entry) {
  TOVRIN_TRY_STATUS(files::ensure_private_dir(folder));
  const std::string text = seal_line_if_keyed(TOVRIN_TRY(task_record_json(entry))) + "\n";
  // Under the record's lock, as its updates are: a mark being made now is not
  // written back over this record afterwards.
  return files::replace_state_file(folder / (entry.id + ".json"), text);
}

namespace {

constexpr std::size_t kTaskRecordCap = 16 << 20;

// A record file's text as a record, opening a sealed one.
std::optional<Entry> task_record_from_text(std::string_view text) {
  if (!utf8(text)) return std::nullopt;
  std::string body(trim_white_space(text));
  if (body.starts_with('~')) {
    auto opened = open_line_if_sealed(body);
    if (!opened) return std::nullopt;
    body = std::move(*opened);
  }
  auto entry = task_record_parse(body);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

std::optional<Entry> task_record_read(const fs::path& folder, std::string_view id) {
  auto text = files::read_file_nofollow(folder / (std::string(id) + ".json"), kTaskRecordCap);
  if (!text) return std::nullopt;
  return task_record_from_text(*text);
}

std::optional<Entry> task_record_change(const fs::path& folder, std::string_view id,
                                        const std::function<void(Entry&)>& change) {
  // A record that isn't there (or can't be read) leaves no lock file behind either.
  if (!task_record_read(folder, id)) return std::nullopt;
  std::optional<Entry> written;
  const auto changed = [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    if (!current) return fail("the task's record is gone");
    std::optional<Entry> entry = task_record_from_text(*current);
    if (!entry) return fail("the task's record can't be read");
    change(*entry);
    std::string text = seal_line_if_keyed(TOVRIN_TRY(task_record_json(*entry))) + "\n";
    written = std::move(*entry);
    return std::optional<std::string>(std::move(text));
  };
  if (!files::update_state_file(folder / (std::string(id) + ".json"), changed, files::kPrivateFileMode, kTaskRecordCap))
    return std::nullopt;
  return written;
}

TaskLock::~TaskLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<TaskLock> task_lock_acquire(const fs::path& folder, std::string_view id) {
  if (!files::ensure_private_dir(folder)) return std::nullopt;
  const fs::path path = folder / (std::string(id) + ".lock");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return TaskLock(fd);
}

bool task_lock_try(const fs::path& folder, std::string_view id) {
  struct stat st {};
  if (::stat((folder / (std::string(id) + ".lock")).c_str(), &st) != 0) return false;
  return !task_lock_acquire(folder, id).has_value();
}

fs::path task_log_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".log"); }

}  // namespace tovrin::app::code
