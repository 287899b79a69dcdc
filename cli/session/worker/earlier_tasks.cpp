// The earlier tasks of a folder and where one opens again.
#include "cli/session/worker/earlier_tasks.hpp"
#include "cli/session/worker/place_moves.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {

namespace {

namespace fs = std::filesystem;

// ---- reading a record for the list without parsing every line ----
// A record is mostly the conversation's big texts, and the list needs only a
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

std::uint64_t skim_cost(std::string_view raw) {
  auto cost = json::parse_strict(raw);
  if (!cost || !cost->is_object()) return 0;
  for (const char* key : {"micro_credits", "micro_seeds"})
    if (auto it = cost->find(key); it != cost->end()) return agent::json_count(&*it).value_or(0);
  return 0;
}

// The folder as records name it: canonical when it can be made so; none when
// it is not UTF-8 (no record names such a folder).
std::optional<std::string> skim_folder_text(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  const std::string text = ec ? folder.string() : canonical.string();
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

const std::string* skim_text(const json::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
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

// One record file's task when its first "task" line names `folder`.
std::optional<agent::KeptTask> earlier_task_skim(const fs::path& path, std::string_view folder,
                                                 const agent::LineSealing* sealing, std::string& buffer) {
  const std::optional<std::string_view> text = skim_read(path, buffer);
  if (!text) return std::nullopt;
  std::vector<json::Json> kept;  // the lines the name is made from, in file order
  bool task_seen = false;
  agent::KeptTask task;
  std::string_view rest = *text;
  std::optional<std::string> opened;
  while (const std::optional<std::string_view> next = agent::record_next_line(rest, sealing, opened)) {
    const std::string_view line = *next;
    std::string_view raw_kind, raw_cost;
    if (!skim_line(line, raw_kind, raw_cost)) continue;
    if (raw_kind.size() < 2 || raw_kind.front() != '"' || raw_kind.find('\\') != std::string_view::npos) continue;
    std::string kind(raw_kind.substr(1, raw_kind.size() - 2));
    if (kind == "sprout" || kind.starts_with("sprout_")) kind = "helper" + kind.substr(6);
    if (kind == "task" || kind == "name" || kind == "message" || kind == "mark") {
      auto value = json::parse_strict(line);
      if (!value) continue;
      if (kind == "task" && !task_seen) {
        task_seen = true;
        const std::string* named = skim_text(*value, "folder");
        if (!named || *named != folder) return std::nullopt;
        if (auto at = value->find("at_ms"); at != value->end() && at->is_number_unsigned())
          task.started_ms = at->get<std::uint64_t>();
      }
      kept.push_back(std::move(*value));
      continue;
    }
    if (kind == "reply") ++task.replies;
    if ((kind == "reply" || kind == "helper_reply" || kind == "summary" || kind == "learn") && !raw_cost.empty())
      task.spent_micro_credits = agent::saturating_add(task.spent_micro_credits, skim_cost(raw_cost));
  }
  if (!task_seen) return std::nullopt;
  task.path = path;
  task.id = to_valid_utf8(path.stem().string());
  task.name = agent::task_name_from_records(kept);
  return task;
}

}  // namespace

std::vector<agent::KeptTask> earlier_tasks_list(const std::optional<std::filesystem::path>& records,
                                                const std::filesystem::path& folder, const agent::LineSealing* sealing) {
  std::vector<agent::KeptTask> out;
  if (!records) return out;
  const std::optional<std::string> named = skim_folder_text(folder);
  if (!named) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(*records, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
  std::string buffer;
  for (const fs::path& path : files)
    if (auto task = earlier_task_skim(path, *named, sealing, buffer)) out.push_back(std::move(*task));
  return out;
}

worker_events::EarlierTasks earlier_tasks_picker(const std::vector<agent::KeptTask>& list,
                                                 const std::vector<std::size_t>& positions,
                                                 std::optional<std::string> typed, std::string_view current_id) {
  worker_events::EarlierTasks out;
  out.typed = std::move(typed);
  for (std::size_t i = 0; i < positions.size() && i < kEarlierTasksShown; ++i) {
    const agent::KeptTask& t = list.at(positions[i]);
    worker_events::EarlierTaskRow row;
    row.name = t.name;
    row.number = positions[i] + 1;
    row.steps = t.replies;
    row.credits = t.spent_micro_credits;
    row.started_ms = t.started_ms;
    row.current = t.id == current_id;
    out.rows.push_back(std::move(row));
  }
  out.left_out = positions.size() > kEarlierTasksShown ? positions.size() - kEarlierTasksShown : 0;
  return out;
}

std::string pick_up_refusal_text(std::string_view model_short, std::string_view place_label, std::string_view reason) {
  const std::optional<std::string> where = place_label_description(place_label);
  return fmt::format("couldn't pick it up on {} {}, where it last ran: {}", model_short,
                     where ? *where : fmt::format("at {}", place_label), reason);
}

Task<std::variant<PickUpWhere, std::string>> pick_up_where(std::filesystem::path record, SessionSettings settings,
                                                           const WorkerPlace& place,
                                                           std::function<std::string(std::string_view)> short_name) {
  using Answer = std::variant<PickUpWhere, std::string>;
  PickUpWhere here;
  here.model = std::string(settings.client->name());
  here.settings = settings;
  // Without a way to move, the task opens where the session is.
  if (!place.switcher) co_return Answer(std::move(here));
  const agent::LineSealing* sealing = settings.task_options.record_sealing.get();
  auto lines = co_await run_blocking([&] { return agent::read_file_lines(record, sealing); });
  if (!lines) co_return Answer(lines.error().text());
  const std::optional<agent::RecordedModelPlace> recorded = agent::record_model_place(*lines);
  if (!recorded) co_return Answer(std::move(here));
  const std::optional<std::string> current = place.current;
  // A recorded place that can't be read as one stands for the session's own.
  const bool readable = recorded->place && place_parse_label(*recorded->place).has_value();
  const std::string target = readable ? *recorded->place : current.value_or(std::string());
  if (target.empty()) co_return Answer(std::move(here));
  if (current && target == *current && recorded->model == here.model) co_return Answer(std::move(here));
  const auto refused = [&](std::string_view reason) {
    return Answer(pick_up_refusal_text(short_name ? short_name(recorded->model) : recorded->model, target, reason));
  };
  auto models = co_await place.switcher->models_at(target);
  if (!models) co_return refused(models.error().text());
  const auto served = std::find_if(models->begin(), models->end(),
                                   [&](const PlaceModel& m) { return m.name == recorded->model; });
  if (served == models->end()) co_return refused("that model isn't served there now");
  auto client = co_await place.switcher->open_place(target, recorded->model);
  if (!client) co_return refused(client.error().text());
  PlaceModel entry = place.switcher->model_entry(target, recorded->model).value_or(*served);
  here.model = recorded->model;
  here.settings = settings_with_place(std::move(here.settings), std::move(*client), target, entry);
  here.moved.emplace(target, std::move(entry));
  co_return Answer(std::move(here));
}

}  // namespace tovrin::tui::rozadu
