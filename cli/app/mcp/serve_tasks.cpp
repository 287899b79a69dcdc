// The task tools of the MCP server: the person's background tasks of the
// served project (or every project's) as summary lines, and one task in full.
// They only read.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/project/git.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/mcp/serve.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using code::Entry;
using code::TaskState;
using json::Json;

constexpr std::string_view kTaskTitle = "a background task";
constexpr std::size_t kTaskListMost = 30;
constexpr std::size_t kTaskAnswerMost = 8000;

std::string_view task_stage_words(TaskState s) {
  switch (s) {
    case TaskState::starting: return "waits to start";
    case TaskState::working: return "working";
    case TaskState::needs_you: return "needs the person";
    case TaskState::done: return "done";
    case TaskState::went_wrong: return "went wrong";
  }
  return "";
}

int task_stage_rank(TaskState s) {
  switch (s) {
    case TaskState::needs_you: return 0;
    case TaskState::starting:
    case TaskState::working: return 1;
    case TaskState::done: return 2;
    case TaskState::went_wrong: return 3;
  }
  return 4;
}

// Needs the person first, then working, waiting to start (oldest first), done
// and went wrong; the newest first within the others.
bool task_listed_before(const Entry& a, const Entry& b) {
  if (task_stage_rank(a.stage) != task_stage_rank(b.stage)) return task_stage_rank(a.stage) < task_stage_rank(b.stage);
  if (a.stage != b.stage) return a.stage == TaskState::working;
  if (a.stage == TaskState::starting)
    return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.id < b.id;
  return a.created_ms != b.created_ms ? a.created_ms > b.created_ms : a.id > b.id;
}

std::string task_project_name(const std::string& project) {
  const fs::path p(project);
  const std::string last = p.filename().string();
  return to_valid_utf8(last.empty() ? project : last);
}

// The last record line of `record` that `fits`, from the end.
template <class Fits>
const Json* task_last_line(const std::vector<Json>& lines, std::string_view record, Fits fits) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_object()) continue;
    const std::string* kind = json::string_at(*it, "record");
    if (kind && *kind == record && fits(*it)) return &*it;
  }
  return nullptr;
}

std::vector<std::string> task_answer_lines(const std::vector<Json>& lines) {
  const Json* reply = task_last_line(lines, "reply", [](const Json& l) {
    const std::string* text = json::string_at(l, "text");
    const Json* calls = json::member_at(l, "calls");
    return text && !trim_white_space(*text).empty() && !(calls && calls->is_array() && !calls->empty());
  });
  if (!reply) return {"no answer yet"};
  std::string text(trim_white_space(*json::string_at(*reply, "text")));
  if (text.size() > kTaskAnswerMost) {
    std::size_t cut = kTaskAnswerMost;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t left = text.size() - cut;
    text.resize(cut);
    text += fmt::format("\n(the rest, {} bytes, isn't shown)", left);
  }
  return {"its final answer:", std::move(text)};
}

}  // namespace

ProjectTasks mcp_serve_project_tasks(const ServeState& state, bool every) {
  ProjectTasks out;
  out.records = code::background_task_records_matching(code::code_tasks_folder(state.home), state.home / "code" / "sessions");
  out.every = true;
  const std::optional<agent::GitAnswer> top = agent::git_run_blocking(state.folder, {"rev-parse", "--show-toplevel"}, true);
  if (!top || !top->success || every) return out;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(trim_white_space(to_valid_utf8(top->out)))), ec);
  if (ec) return out;
  const fs::path key = agent::git_common_dir(canonical).value_or(canonical);
  std::erase_if(out.records, [&](const Entry& e) { return fs::path(e.project) != key; });
  out.every = false;
  return out;
}

void mcp_serve_tasks_order(std::vector<Entry>& records) {
  std::stable_sort(records.begin(), records.end(), task_listed_before);
}

std::optional<std::string> task_place_text(const Entry& e) {
  if (!e.place) return std::nullopt;
  return tui::place_label_words(*e.place);
}

std::string task_summary_line(const Entry& e, bool with_project, std::uint64_t now_ms) {
  std::vector<std::string> parts{fmt::format("\u201c{}\u201d", e.name), std::string(task_stage_words(e.stage))};
  if (with_project) parts.push_back("in " + task_project_name(e.project));
  if (std::optional<std::string> place = task_place_text(e)) parts.push_back(std::move(*place));
  if (e.place && tui::place_label_is_valid(*e.place)) parts.emplace_back("no credits");
  else parts.push_back(tui::credits_short_text(e.spent) + " credits");
  parts.push_back(fmt::format("{} {}", e.steps, e.steps == 1 ? "step" : "steps"));
  parts.push_back(code::task_elapsed_text(e, now_ms));
  if (e.stage == TaskState::needs_you && e.question) parts.push_back("waits for the person's answer: " + *e.question);
  else if (std::string_view last = trim_white_space(e.last); !last.empty()) parts.emplace_back(last);
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : " \u00b7 ") + p;
  return fmt::format("{} (id {})", joined, e.id);
}

CallToolResult mcp_serve_list_tasks(const ServeState& state, const Json& args) {
  const Json* all = json::member_at(args, "all");
  ProjectTasks tasks = mcp_serve_project_tasks(state, all && all->is_boolean() && all->get<bool>());
  const std::uint64_t now = hosting::unix_now_ms();
  mcp_serve_tasks_order(tasks.records);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < tasks.records.size() && i < kTaskListMost; ++i)
    lines.push_back(task_summary_line(tasks.records[i], tasks.every, now));
  if (tasks.records.size() > kTaskListMost) lines.push_back(fmt::format("and {} more", tasks.records.size() - kTaskListMost));
  if (tasks.records.empty()) lines.emplace_back("none");
  return mcp_serve_ok(tasks.every ? "background tasks of every project" : "background tasks of this project", lines);
}

CallToolResult mcp_serve_read_task(const ServeState& state, const Json& args) {
  std::string query;
  if (const std::string* given = json::string_at(args, "task")) query = *given;
  if (trim_white_space(query).empty()) return mcp_serve_error(kTaskTitle, "read_task needs a task's name or id");
  // This project's tasks first; a name none of them fits (or several do) is
  // looked for again among every project's.
  Result<Entry> found = code::tasks_find_by_name(mcp_serve_project_tasks(state, false).records, query);
  if (!found) found = code::tasks_find_by_name(mcp_serve_project_tasks(state, true).records, query);
  if (!found) return mcp_serve_error(kTaskTitle, found.error().text());
  const Entry& e = *found;
  std::vector<Json> records;
  if (e.session)
    if (auto read = agent::read_file_lines(state.home / "code" / "sessions" / (*e.session + ".jsonl"),
                                           record_line_sealing().get()))
      records = std::move(*read);
  std::vector<std::string> lines{task_summary_line(e, true, hosting::unix_now_ms()), "asked: " + e.message,
                                 "its worktree: " + e.worktree};
  if (e.question) lines.push_back("a question waits for the person, in tovrin code tasks: " + *e.question);
  if (e.outcome) lines.push_back(fmt::format("how it ended: {}", agent::task_outcome_words(*e.outcome)));
  if (const Json* done = task_last_line(records, "task_done", [](const Json&) { return true; }))
    if (const Json* changed = json::member_at(*done, "changed"); changed && changed->is_array()) {
      std::string files;
      for (const Json& f : *changed)
        if (f.is_string()) files += (files.empty() ? "" : ", ") + f.get<std::string>();
      if (!files.empty()) lines.push_back("files it changed in its worktree: " + files);
    }
  lines.emplace_back(e.kept_ms ? "its changes were kept into the project"
                               : "its changes stay in its worktree until the person keeps them");
  for (std::string& l : task_answer_lines(records)) lines.push_back(std::move(l));
  return mcp_serve_ok(kTaskTitle, lines);
}

}  // namespace tovrin::app
