// The tasks folder as a list, the queue and the run slots, and the words of a
// background task.
#include "cli/app/code/background.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/app/groups/command_callbacks.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;

int background_task_limit_of(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return 2;
  std::string_view v = trim_white_space(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 2;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 2;
  return n >= 1 && n <= 8 ? int(n) : 2;
}

int background_task_limit() {
  const char* value = std::getenv("TOVRIN_BACKGROUND_TASKS");
  return background_task_limit_of(value ? std::optional<std::string_view>(value) : std::nullopt);
}

namespace {

bool newer_first(const Entry& a, const Entry& b) {
  if (a.created_ms != b.created_ms) return a.created_ms > b.created_ms;
  return a.id > b.id;
}

bool finished(TaskState stage) {
  return stage == TaskState::done || stage == TaskState::needs_you || stage == TaskState::went_wrong;
}

}  // namespace

std::vector<Entry> background_task_records_read(const fs::path& folder) {
  std::vector<Entry> records;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = to_valid_utf8(it->path().filename().string());
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    if (std::optional<Entry> e = task_record_read(folder, std::string_view(name).substr(0, name.size() - 5)))
      records.push_back(std::move(*e));
  }
  std::stable_sort(records.begin(), records.end(), newer_first);
  return records;
}

Entry task_record_settle(const fs::path& folder, Entry entry, const std::optional<fs::path>& sessions,
                         std::uint64_t now_ms) {
  if (finished(entry.stage) && !entry.in_screen) return entry;
  if (task_lock_try(folder, entry.id)) return entry;
  if (std::optional<Entry> fresh = task_record_read(folder, entry.id)) {
    if (finished(fresh->stage) && !fresh->in_screen) return *fresh;
    entry = std::move(*fresh);
  }
  const std::uint64_t age = now_ms > entry.created_ms ? now_ms - entry.created_ms : 0;
  if (entry.stage == TaskState::starting && !entry.session && age < 30'000) return entry;
  std::optional<std::vector<nlohmann::json>> lines;
  if (sessions && entry.session) {
    auto sealing = record_line_sealing();
    auto read = agent::read_file_lines(*sessions / (*entry.session + ".jsonl"), sealing.get());
    if (read) lines = std::move(*read);
  }
  if (lines) {
    const TaskRecordSummary s = task_record_summary(*lines);
    const bool said = s.outcome.has_value() || s.waiting_what.has_value();
    entry.stage = s.state;
    entry.question = s.waiting_what;
    entry.outcome = s.outcome;
    entry.steps = std::max(entry.steps, s.last_step);
    entry.last = said ? s.words : "its process ended before the task did";
    if (entry.stage != TaskState::needs_you && !said) entry.stage = TaskState::went_wrong;
  } else {
    entry.stage = TaskState::went_wrong;
    entry.last = "its process ended before the task began";
  }
  entry.pid.reset();
  entry.in_screen = false;
  return entry;
}

std::vector<Entry> background_task_records_matching(const fs::path& folder, const fs::path& sessions) {
  std::vector<Entry> records = background_task_records_read(folder);
  const std::uint64_t now = hosting::unix_now_ms();
  for (Entry& e : records) e = task_record_settle(folder, std::move(e), sessions, now);
  return records;
}

bool task_queue_ahead(const Entry& a, const Entry& b) {
  if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
  return a.id < b.id;
}

bool task_queue_turn(const fs::path& folder, const Entry& entry) {
  for (const Entry& other : background_task_records_read(folder)) {
    if (other.id == entry.id || other.stage != TaskState::starting) continue;
    if (task_queue_ahead(other, entry) && task_lock_try(folder, other.id)) return false;
  }
  return true;
}

std::optional<TaskLock> task_slot_try(const fs::path& slots, int number) {
  const fs::path file = slots / fmt::format("{}.lock", number);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TaskLock(fd);
  ::close(fd);
  return std::nullopt;
}

std::optional<TaskLock> task_slot_take(const fs::path& folder, int limit) {
  const fs::path slots = folder / "slots";
  std::error_code ec;
  fs::create_directories(slots, ec);
  if (ec) return std::nullopt;
  for (int n = 1; n <= std::max(limit, 1); ++n)
    if (std::optional<TaskLock> slot = task_slot_try(slots, n)) return slot;
  return std::nullopt;
}

std::vector<std::string> task_log_tail(const fs::path& folder, std::string_view id, std::size_t count) {
  const std::optional<std::string> text = groups::read_text_file_quiet(task_log_path(folder, id));
  if (!text) return {};
  auto sealing = record_line_sealing();
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A carriage return ends a line only before a line feed.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::optional<std::string> opened = sealing && sealing->open ? sealing->open(line) : std::optional<std::string>(line);
    if (opened) lines.push_back(outside_line(*opened));
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(count));
  return lines;
}

// ---- words ----

std::string background_tasks_line(const Entry& e) {
  std::string text;
  if (e.stage == TaskState::needs_you && e.question) {
    text = "waits for your answer: " + outside_line(*e.question);
  } else if (e.stage == TaskState::starting) {
    text = "it starts when one running now ends";
  } else {
    const std::string activity(trim_white_space(outside_line(e.last)));
    if (e.in_screen) text = activity.empty() ? "open in tovrin code's screen" : "open in tovrin code's screen: " + activity;
    else if (!activity.empty()) text = activity;
    else if (e.stage == TaskState::working) text = "starting";
    else text = std::string(agent::task_outcome_words(e.outcome.value_or("")));
  }
  if (e.kept_ms) text += " \u00b7 its changes were kept";
  return text;
}

std::string task_elapsed_text(const Entry& e, std::uint64_t now_ms) {
  if (e.stage == TaskState::starting) return "waits to start";
  if (!e.started_ms) return "0 s";
  const std::uint64_t end = e.stage == TaskState::working ? now_ms : e.ended_ms.value_or(now_ms);
  const std::uint64_t elapsed = end > *e.started_ms ? end - *e.started_ms : 0;
  const std::uint64_t s = elapsed / 1000;
  if (elapsed < 60'000) return fmt::format("{} s", s);
  if (elapsed >= 3'600'000) return fmt::format("{} h {} min", elapsed / 3'600'000, (s % 3600) / 60);
  return fmt::format("{} min", s / 60);
}

TaskBudgetText task_budget_text(const Entry& e) {
  if (e.place && tui::place_label_is_valid(*e.place)) return {"no credits", false};
  return {tui::credits_short_text(e.budget) + " credits", true};
}

std::string background_tasks_counts_text(const std::vector<Entry>& records, int most) {
  std::size_t running = 0, waiting = 0;
  for (const Entry& e : records) {
    running += e.stage == TaskState::working && !e.in_screen;
    waiting += e.stage == TaskState::starting;
  }
  std::string text = fmt::format("{} of {} running", running, most);
  if (waiting > 0) text += fmt::format(", {} waiting to start", waiting);
  return text;
}

std::string_view task_face(const Entry& e) {
  switch (e.stage) {
    case TaskState::starting: return "(u_u)";
    case TaskState::working: return "(o_o)";
    case TaskState::needs_you: return "(-_-)";
    case TaskState::done: return "(^_^)";
    case TaskState::went_wrong: break;
  }
  const std::string outcome = e.outcome.value_or("");
  return outcome == "stopped" || outcome == "budget" || outcome == "limit" ? "(-_-)" : "(x_x)";
}

std::string background_tasks_listing(const std::vector<Entry>& records, bool all, std::string_view label, int most,
                                     std::uint64_t now_ms) {
  std::string out = fmt::format("tasks \u00b7 {} \u00b7 {}\n", all ? std::string_view("every project") : label,
                                background_tasks_counts_text(records, most));
  if (records.empty()) {
    out += "no background tasks yet: tovrin code --bg \"TASK\" starts one in a worktree of its own\n";
    return out;
  }
  struct Heading {
    std::string_view words;
    bool (*holds)(TaskState);
  };
  static constexpr Heading kHeadings[] = {
      {"needs you", [](TaskState s) { return s == TaskState::needs_you; }},
      {"working", [](TaskState s) { return s == TaskState::starting || s == TaskState::working; }},
      {"done", [](TaskState s) { return s == TaskState::done; }},
      {"went wrong", [](TaskState s) { return s == TaskState::went_wrong; }},
  };
  for (const Heading& heading : kHeadings) {
    out += std::string(heading.words) + "\n";
    bool any = false;
    for (const Entry& e : records) {
      if (!heading.holds(e.stage)) continue;
      any = true;
      std::vector<std::string> parts = {std::string(task_face(e)) + " " + outside_line(e.name)};
      if (all) {
        const fs::path project(e.project);
        const std::string last = project.filename().string();
        parts.push_back(outside_line(last.empty() ? e.project : last));
      }
      if (e.place) parts.push_back(outside_line(tui::place_label_words(*e.place)));
      parts.push_back(task_budget_text(e).text);
      parts.push_back(task_elapsed_text(e, now_ms));
      out += "  " + fmt::format("{}", fmt::join(parts, " \u00b7 ")) + "\n";
      out += "        " + background_tasks_line(e) + "\n";
    }
    if (!any) out += "  none\n";
  }
  out += "tovrin code --resume NAME opens one; tovrin code tasks keep NAME brings its changes into the project\n";
  return out;
}

namespace {

nlohmann::json optional_number(const std::optional<std::uint64_t>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json task_summary_json(const Entry& e, std::uint64_t now_ms) {
  const bool free_place = e.place && tui::place_label_is_valid(*e.place);
  std::optional<std::string> place_words;
  if (e.place) {
    std::string words = agent::model_place_words(*e.place);
    if (!words.empty()) place_words = std::move(words);
  }
  std::uint64_t seconds = 0;
  if (e.started_ms) {
    const bool running = e.stage == TaskState::starting || e.stage == TaskState::working;
    const std::uint64_t end = running ? now_ms : e.ended_ms.value_or(now_ms);
    seconds = end > *e.started_ms ? (end - *e.started_ms) / 1000 : 0;
  }
  nlohmann::json j = nlohmann::json::object();  // keys kept in ascending order
  j["budget_micro_credits"] = e.budget;
  j["created_ms"] = e.created_ms;
  j["ended_ms"] = optional_number(e.ended_ms);
  j["in_screen"] = e.in_screen;
  j["kept"] = e.kept_ms.has_value();
  j["last"] = background_tasks_line(e);
  j["max_steps"] = e.max_steps;
  j["micro_credits"] = free_place ? nlohmann::json(nullptr) : nlohmann::json(e.spent);
  j["mode"] = e.mode;
  j["model"] = agent::json_from_optional_text(e.model);
  j["name"] = e.name;
  j["outcome"] = agent::json_from_optional_text(e.outcome);
  j["place"] = agent::json_from_optional_text(place_words);
  j["project"] = e.project;
  j["question"] = agent::json_from_optional_text(e.question);
  j["seconds"] = seconds;
  j["session"] = agent::json_from_optional_text(e.session);
  j["started_ms"] = optional_number(e.started_ms);
  j["state"] = e.stage == TaskState::starting ? std::string("working") : std::string(task_state_word(e.stage));
  j["steps"] = e.steps;
  j["task"] = e.id;
  j["waits_to_start"] = e.stage == TaskState::starting;
  j["worktree"] = e.worktree;
  return j;
}

std::string task_files_text(const std::vector<std::string>& files) {
  if (files.empty()) return "no files";
  if (files.size() == 1) return outside_line(files[0]);
  if (files.size() == 2) return fmt::format("{} and {}", outside_line(files[0]), outside_line(files[1]));
  return fmt::format("{}, {} and {} more", outside_line(files[0]), outside_line(files[1]), files.size() - 2);
}

Result<Entry> tasks_find_by_name(const std::vector<Entry>& records, std::string_view query) {
  const std::string wanted(trim_white_space(query));
  for (const Entry& e : records)
    if (e.session && *e.session == wanted) return e;
  std::vector<agent::KeptTask> kept;
  kept.reserve(records.size());
  for (const Entry& e : records) kept.push_back({.path = {}, .id = e.id, .name = e.name});
  const agent::TaskFound found = agent::task_find_by_name(kept, wanted);
  if (found.positions.size() == 1) return records[found.positions.front()];
  if (found.positions.empty())
    return fail(fmt::format("no background task here is named \u201c{}\u201d: tovrin code tasks lists them",
                            outside_line(wanted)));
  std::vector<std::string> words;
  for (std::size_t i : found.positions) words.push_back(agent::task_candidates_words(kept[i]));
  return fail(fmt::format("\u201c{}\u201d fits {} background tasks: {}; say more of its name, or give its id",
                          outside_line(wanted), found.positions.size(), fmt::join(words, ", ")));
}

std::optional<std::string> task_worktree_slug(std::string_view name) {
  const std::string lower = unicode_lower(name);
  std::string out;
  std::size_t pos = 0;
  while (pos < lower.size() && out.size() < 40) {
    const std::size_t before = pos;
    const char32_t c = decode_utf8_at(lower, pos);
    if (pos == before) ++pos;
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) out += char(c);
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

std::string task_name_unique(const fs::path& folder, const fs::path& project, std::string_view title) {
  std::vector<std::string> taken;
  for (const Entry& e : background_task_records_read(folder))
    if (fs::path(e.project) == project) taken.push_back(unicode_lower(e.name));
  auto free = [&](const std::string& name) {
    return std::find(taken.begin(), taken.end(), unicode_lower(name)) == taken.end();
  };
  std::string name(title);
  for (std::uint64_t n = 2; !free(name); ++n) name = fmt::format("{} {}", title, n);
  return name;
}

std::vector<std::string> background_child_args(const std::vector<std::string>& args, std::string_view message,
                                               std::string_view id) {
  std::vector<std::string> out;
  std::optional<std::size_t> dashes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--bg") {
      out.push_back(fmt::format("--run={}", message));
      ++i;
    } else if (a.starts_with("--bg=")) {
      out.push_back(fmt::format("--run={}", message));
    } else if (a == "--") {
      dashes = out.size();
      out.insert(out.end(), args.begin() + std::ptrdiff_t(i), args.end());
      break;
    } else {
      out.push_back(a);
    }
  }
  const std::string mark = fmt::format("--background-task={}", id);
  if (dashes) out.insert(out.begin() + std::ptrdiff_t(*dashes), mark);
  else out.push_back(mark);
  return out;
}

std::string background_notice_text(const Entry& e) {
  const std::string name = outside_line(e.name);
  if (e.stage == TaskState::needs_you)
    return fmt::format("{}: waits for you in the background, {}", name, outside_line(e.question.value_or("a question")));
  if (e.stage == TaskState::done) return name + ": done in the background";
  return fmt::format("{}: went wrong in the background: {}", name, outside_line(e.last));
}

fs::path task_out_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".out"); }

void task_files_remove(const fs::path& folder, std::string_view id) {
  std::error_code ec;
  for (const char* ext : {".json", ".lock", ".log", ".out"}) fs::remove(folder / (std::string(id) + ext), ec);
}

}  // namespace tovrin::app::code
