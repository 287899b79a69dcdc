// Finding the kept tasks of a project folder again: the lists, newest first,
// the finder by id, name or words, and the value of `--resume`.
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/names/unicode_props.hpp"
#include "cli/agent/turn/measures.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

const std::string* kept_text(const json::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const json::Json* first_of_kind(const std::vector<json::Json>& records, std::string_view kind) {
  for (const json::Json& r : records) {
    if (!r.is_object()) continue;
    const std::string* k = kept_text(r, "record");
    if (k && *k == kind) return &r;
  }
  return nullptr;
}

// The folder as the records name it: canonical when it can be made so; none
// when it is not UTF-8 (such a folder matches no task).
std::optional<std::string> folder_text(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  const std::string text = ec ? folder.string() : canonical.string();
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

// The record files of the sessions folder, greatest path first.
std::vector<fs::path> record_files(const fs::path& sessions) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
  return out;
}

// The records of a file whose first "task" record names `folder`.
std::optional<std::vector<json::Json>> folder_records(const fs::path& path, std::string_view folder,
                                                      const LineSealing* sealing) {
  auto records = read_file_lines(path, sealing);
  if (!records) return std::nullopt;
  const json::Json* task = first_of_kind(*records, "task");
  if (!task) return std::nullopt;
  const std::string* named = kept_text(*task, "folder");
  if (!named || *named != folder) return std::nullopt;
  return std::move(*records);
}

std::uint64_t cost_of(const json::Json& record) {
  auto cost = record.find("cost");
  if (cost == record.end() || !cost->is_object()) return 0;
  auto micros = cost->find("micro_credits");
  return micros == cost->end() ? 0 : json_count(&*micros).value_or(0);
}

bool key_holds_every_word(std::string_view key, std::string_view q) {
  std::size_t start = 0;
  while (start <= q.size()) {
    const std::size_t end = q.find(' ', start);
    std::string_view word = q.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (key.find(word) == std::string_view::npos) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<KeptTask> kept_task_read(const fs::path& path, std::string_view folder, const LineSealing* sealing) {
  auto records = folder_records(path, folder, sealing);
  if (!records) return std::nullopt;
  KeptTask task;
  task.path = path;
  task.id = to_valid_utf8(path.stem().string());
  task.name = task_name_from_records(*records);
  const json::Json* first = first_of_kind(*records, "task");
  if (auto at = first->find("at_ms"); at != first->end() && at->is_number_unsigned())
    task.started_ms = at->get<std::uint64_t>();
  for (const json::Json& r : *records) {
    const std::string* kind = r.is_object() ? kept_text(r, "record") : nullptr;
    if (!kind) continue;
    if (*kind == "reply") ++task.replies;
    if (*kind == "reply" || *kind == "helper_reply" || *kind == "summary" || *kind == "learn")
      task.spent_micro_credits = saturating_add(task.spent_micro_credits, cost_of(r));
  }
  return task;
}

std::vector<KeptTask> folder_entries_sorted(const fs::path& sessions, const fs::path& folder,
                                            const LineSealing* sealing) {
  std::vector<KeptTask> out;
  const std::optional<std::string> named = folder_text(folder);
  if (!named) return out;
  for (const fs::path& path : record_files(sessions))
    if (auto task = kept_task_read(path, *named, sealing)) out.push_back(std::move(*task));
  return out;
}

std::vector<FolderSession> folder_sessions_sorted(const fs::path& sessions, const fs::path& folder,
                                                  const LineSealing* sealing) {
  std::vector<FolderSession> out;
  const std::optional<std::string> named = folder_text(folder);
  if (!named) return out;
  for (const fs::path& path : record_files(sessions)) {
    auto records = folder_records(path, *named, sealing);
    if (!records) continue;
    const json::Json* message = first_of_kind(*records, "message");
    const std::string* text = message ? kept_text(*message, "text") : nullptr;
    out.push_back(FolderSession{path, text ? *text : "(no message)"});
  }
  return out;
}

std::string name_match_key(std::string_view text) {
  const std::string joined = collapse_white_space(text);
  // White space goes with the quotes at the ends, so words of quotes and blanks alone give no key.
  auto mark = [](char32_t c) { return c == U'"' || c == U'\'' || c == 0x201C || c == 0x201D || is_white_space(c); };
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < joined.size();) chars.push_back(decode_utf8_at(joined, pos));
  std::size_t from = 0, to = chars.size();
  while (from < to && mark(chars[from])) ++from;
  while (to > from && mark(chars[to - 1])) --to;
  std::string key;
  for (std::size_t i = from; i < to; ++i) unicode_lower_append(key, chars[i]);
  return key;
}

TaskFound task_find_by_name(const std::vector<KeptTask>& tasks, std::string_view words) {
  const std::string_view trimmed = trim_white_space(words);
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (tasks[i].id == trimmed) return TaskFound{{i}};
  const std::string q = name_match_key(trimmed);
  if (q.empty()) return {};
  std::vector<std::size_t> equal, piece, every;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string key = name_match_key(tasks[i].name);
    if (key == q) equal.push_back(i);
    if (key.find(q) != std::string::npos) piece.push_back(i);
    if (key_holds_every_word(key, q)) every.push_back(i);
  }
  for (auto* list : {&equal, &piece, &every})
    if (!list->empty()) return TaskFound{std::move(*list)};
  return {};
}

std::string task_candidates_words(const KeptTask& task) {
  return fmt::format("\u201c{}\u201d ({})", task.name, task.id);
}

Result<fs::path> task_find_named(const fs::path& sessions, const fs::path& folder, std::string_view words,
                                 const LineSealing* sealing) {
  const std::vector<KeptTask> tasks = folder_entries_sorted(sessions, folder, sealing);
  const TaskFound found = task_find_by_name(tasks, words);
  const std::string_view trimmed = trim_white_space(words);
  if (found.positions.size() == 1) return tasks[found.positions[0]].path;
  if (found.positions.empty())
    return fail(fmt::format("no task in this folder is named \u201c{}\u201d, or has that id: /resume in tovrin code "
                            "lists them",
                            trimmed));
  std::string candidates;
  for (std::size_t i : found.positions)
    candidates += (candidates.empty() ? "" : ", ") + task_candidates_words(tasks[i]);
  return fail(fmt::format("\u201c{}\u201d fits {} tasks in this folder: {}; say more of its name, or give its id",
                          trimmed, found.positions.size(), candidates));
}

Result<std::optional<fs::path>> session_resolve_resume(const std::optional<fs::path>& sessions, const fs::path& folder,
                                                       const std::optional<std::string>& value,
                                                       const LineSealing* sealing) {
  if (!value) return std::optional<fs::path>();
  if (!sessions) return fail("no sessions are kept");
  if (*value == "latest") {
    std::vector<FolderSession> kept = folder_sessions_sorted(*sessions, folder, sealing);
    if (kept.empty()) return fail("no earlier task in this folder");
    return std::optional<fs::path>(std::move(kept.front().path));
  }
  // An id names a file of the sessions folder only: a value with a path separator is a name.
  if (value->find('/') == std::string::npos && value->find('\\') == std::string::npos &&
      value->find('\0') == std::string::npos && !value->empty()) {
    const fs::path file = *sessions / (*value + ".jsonl");
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return std::optional<fs::path>(file);
  }
  auto named = task_find_named(*sessions, folder, *value, sealing);
  if (!named) return std::unexpected(std::move(named).error());
  return std::optional<fs::path>(std::move(*named));
}

}  // namespace tovrin::agent
