// Finding the kept tasks of a project folder again: the lists, newest first,
// the finder by id, name or words, and the value of `--resume`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/names/names.hpp"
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

// ---- reading a record for the lists without parsing every line ----
// A record is mostly the conversation's big texts, and a list needs only a
// few small lines of it (the task, its names, its first message) and the cost
// of each answer. Each line's top-level object is walked past its texts with
// memchr, and only the lines the list reads are parsed. A line whose shape is
// not a JSON object is left out, as the parser leaves it out.

std::size_t skim_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// Past the string whose opening quote is at `i`; npos when it doesn't end.
std::size_t skim_string(std::string_view t, std::size_t i) {
  for (std::size_t from = i + 1;;) {
    const void* q = std::memchr(t.data() + from, '"', t.size() - from);
    if (q == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    std::size_t slashes = 0;
    while (at - slashes > i + 1 && t[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// Past the value that begins at `i`; npos when it is cut or unbalanced.
std::size_t skim_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skim_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skim_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t') ++i;
  return i;
}

// The raw values of the top-level keys "record" and "cost"; false when the
// line is not one object.
bool skim_line(std::string_view t, std::string_view& kind, std::string_view& cost) {
  std::size_t i = skim_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skim_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') return skim_ws(t, i + 1) == t.size();
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    const std::size_t key_end = skim_string(t, i);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    i = skim_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return false;
    i = skim_ws(t, i + 1);
    const std::size_t end = skim_value(t, i);
    if (end == std::string_view::npos || end == i) return false;
    if (key == "record") kind = t.substr(i, end - i);
    else if (key == "cost") cost = t.substr(i, end - i);
    i = skim_ws(t, end);
    if (i < t.size() && t[i] == ',') {
      i = skim_ws(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') return skim_ws(t, i + 1) == t.size();
    return false;
  }
}

// A regular file's bytes, read into `buffer`, which keeps its room from file
// to file; none when it can't be read, isn't a regular file or passes 1 GB.
std::optional<std::string_view> skim_read(const fs::path& path, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (off_t{1} << 30);
  std::size_t used = 0;
  while (ok) {
    if (buffer.size() < used + (1 << 16)) buffer.resize(std::max<std::size_t>(buffer.size() * 2, used + (1 << 20)));
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used > (std::size_t{1} << 30)) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::string_view(buffer.data(), used);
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

// One record file's task when its first "task" line names `folder`: the
// lines a name is made from are parsed whole, the others count by their kind
// and cost alone.
std::optional<KeptTask> kept_task_read(const fs::path& path, std::string_view folder, const LineSealing* sealing,
                                       std::string* buffer) {
  std::string own;
  const std::optional<std::string_view> text = skim_read(path, buffer ? *buffer : own);
  if (!text) return std::nullopt;
  std::vector<json::Json> named;  // the lines the name is made from, in file order
  std::vector<json::Json> costs;  // each line with a cost, as its kind and cost
  bool task_seen = false;
  KeptTask task;
  std::string_view rest = *text;
  std::optional<std::string> opened;
  while (const std::optional<std::string_view> next = record_next_line(rest, sealing, opened)) {
    const std::string_view line = *next;
    std::string_view raw_kind, raw_cost;
    if (!skim_line(line, raw_kind, raw_cost)) continue;
    if (raw_kind.size() < 2 || raw_kind.front() != '"' || raw_kind.find('\\') != std::string_view::npos) continue;
    const std::string kind(raw_kind.substr(1, raw_kind.size() - 2));
    if (kind == "task" || kind == "name" || kind == "message" || kind == "mark") {
      auto value = json::parse_strict(line);
      if (!value) continue;
      record_update_old_words(*value);
      if (kind == "task" && !task_seen) {
        task_seen = true;
        const std::string* in = json::string_at(*value, "folder");
        if (!in || *in != folder) return std::nullopt;
        if (const json::Json* at = json::member_at(*value, "at_ms"); at && at->is_number_unsigned())
          task.started_ms = at->get<std::uint64_t>();
      }
      named.push_back(std::move(*value));
      continue;
    }
    if (kind == "reply") ++task.replies;
    if (raw_cost.empty()) continue;
    json::Json costed = json::Json::object();
    costed["record"] = kind;
    if (auto cost = json::parse_strict(raw_cost)) costed["cost"] = std::move(*cost);
    record_update_old_words(costed);
    costs.push_back(std::move(costed));
  }
  if (!task_seen) return std::nullopt;
  task.path = path;
  task.id = to_valid_utf8(path.stem().string());
  task.name = task_name_from_records(named);
  task.spent_micro_credits = attempts_sum_side_costs(costs);
  return task;
}


std::vector<KeptTask> folder_entries_sorted(const fs::path& sessions, const fs::path& folder,
                                            const LineSealing* sealing) {
  std::vector<KeptTask> out;
  const std::optional<std::string> named = folder_text(folder);
  if (!named) return out;
  std::string buffer;  // one read buffer keeps its room from file to file
  for (const fs::path& path : record_files(sessions))
    if (auto task = kept_task_read(path, *named, sealing, &buffer)) out.push_back(std::move(*task));
  return out;
}

std::optional<FolderSession> earlier_task_first_message(const fs::path& path, std::string_view folder,
                                                        const LineSealing* sealing) {
  auto records = folder_records(path, folder, sealing);
  if (!records) return std::nullopt;
  const json::Json* message = first_of_kind(*records, "message");
  const std::string* text = message ? kept_text(*message, "text") : nullptr;
  return FolderSession{path, text ? *text : "(no message)"};
}

std::vector<FolderSession> folder_sessions_sorted(const fs::path& sessions, const fs::path& folder,
                                                  const LineSealing* sealing) {
  std::vector<FolderSession> out;
  const std::optional<std::string> named = folder_text(folder);
  if (!named) return out;
  for (const fs::path& path : record_files(sessions))
    if (auto session = earlier_task_first_message(path, *named, sealing)) out.push_back(std::move(*session));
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
