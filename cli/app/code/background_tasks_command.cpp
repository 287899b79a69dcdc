// `tovrin code tasks`: the list of background tasks, plain or as JSON, and
// stopping, keeping or dropping one of them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <variant>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/background_start.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/tasks/tasks_screen.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/term/term_probe.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

void print_text(const std::string& text) {
  write_stdout(text);
}

std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

struct ActOutcome {
  std::string words;
  bool ok = false;
};

// Stops the task's run and says how it went.
ActOutcome background_task_stop(const fs::path& tasks, const Entry& e) {
  const std::string name = outside_line(e.name);
  auto stopped = task_stop(tasks, e);
  if (!stopped) return {stopped.error().text(), true};
  if (*stopped == TaskStopped::not_running) return {fmt::format("\u201c{}\u201d wasn't running", name), true};
  return {fmt::format("stopped \u201c{}\u201d: its changes stay in its worktree", name), true};
}

// Keeps the task's changes into the project and says how it went.
ActOutcome background_task_keep(const fs::path& tasks, const fs::path& stores, const Entry& e, bool anyway) {
  const std::string name = outside_line(e.name);
  auto kept = task_keep(tasks, e, stores, anyway);
  if (!kept) return {kept.error().text(), false};
  if (!kept->kept)
    return {fmt::format("you changed {} in the project since \u201c{}\u201d began, so nothing moved: tovrin code "
                        "tasks keep NAME --anyway lays its version over yours",
                        task_files_text(kept->files), name),
            false};
  if (kept->files.empty())
    return {fmt::format("\u201c{}\u201d changed nothing, so nothing came into the project; its worktree went", name), true};
  return {fmt::format("kept \u201c{}\u201d: {} came into the project; its worktree went", name,
                      task_files_text(kept->files)),
          true};
}

ActOutcome act_on(const fs::path& home, std::string_view verb, const Entry& e, bool anyway, bool yes) {
  const fs::path tasks = code_tasks_folder(home);
  const fs::path stores = home / "code" / "snapshots";
  if (verb == "stop") return background_task_stop(tasks, e);
  if (verb == "keep") return background_task_keep(tasks, stores, e, anyway);
  const std::string name = outside_line(e.name);
  auto dropped = task_drop(tasks, e, stores, yes);
  if (!dropped) return {dropped.error().text(), false};
  if (!dropped->dropped)
    return {fmt::format("\u201c{}\u201d changed {} and you haven't kept them: tovrin code tasks keep NAME brings them "
                        "into the project, or drop NAME --yes throws them away",
                        name, task_files_text(dropped->files)),
            false};
  if (dropped->files.empty())
    return {fmt::format("dropped \u201c{}\u201d: its worktree went; its record stays in tovrin history", name), true};
  return {fmt::format("dropped \u201c{}\u201d, and its changes to {}: its record stays in tovrin history", name,
                      task_files_text(dropped->files)),
          true};
}

// One act on one task; ends the process with its status.
Status code_tasks_command(const fs::path& home, const std::string& verb, const std::string& query, bool anyway, bool yes,
                 bool json) {
  history_seal_key(home);
  const std::vector<Entry> all = background_task_records_matching(code_tasks_folder(home), home / "code" / "sessions");
  std::vector<Entry> here;
  if (auto project = tasks_project_root())
    for (const Entry& e : all)
      if (fs::path(e.project) == *project) here.push_back(e);
  Result<Entry> found = tasks_find_by_name(here, query);
  if (!found) {
    const std::string id(trim_white_space(query));
    for (const Entry& e : all)
      if (e.id == id) found = e;
  }
  if (!found) return std::unexpected(std::move(found).error());
  if (verb != "stop" && verb != "keep" && verb != "drop")
    return fail(fmt::format("tovrin code tasks takes stop, keep or drop before a task's name, not {}", outside_line(verb)));
  const ActOutcome outcome = act_on(home, verb, *found, anyway, yes);
  if (json) {
    nlohmann::json j = nlohmann::json::object();
    j["did"] = verb;
    j["name"] = found->name;
    j["ok"] = outcome.ok;
    j["said"] = outcome.words;
    j["task"] = found->id;
    print_text(compact(j) + "\n");
  } else {
    // The words of a failed keep or drop may quote git or a file's name: they
    // lose their control characters before the terminal.
    print_text(fmt::format("{}  {}\n", outcome.ok ? "(^_^)" : "(-_-)", outside_line(outcome.words)));
  }
  exit_process_now(outcome.ok ? 0 : 1);
}

tui::TaskRow task_row_of(const Entry& e, std::uint64_t now) {
  tui::TaskRow r;
  r.id = e.id;
  r.name = outside_line(e.name);
  const fs::path project(e.project);
  r.project_label = outside_line(project.filename().empty() ? e.project : project.filename().string());
  r.stage = std::uint8_t(e.stage);
  r.in_screen = e.in_screen;
  r.kept = e.kept_ms.has_value();
  r.face = std::string(task_face(e));
  r.line = background_tasks_line(e);
  TaskBudgetText budget = task_budget_text(e);
  r.budget = std::move(budget.text);
  r.budget_names_credits = budget.names_credits;
  r.elapsed = task_elapsed_text(e, now);
  if (e.place) r.place_words = outside_line(tui::place_label_words(*e.place));
  r.worktree = outside_line(e.worktree);
  r.project = outside_line(e.project);
  return r;
}

}  // namespace

tui::TasksScreenState tasks_screen_state_new(const std::vector<Entry>& records, bool all, std::string label,
                                             std::uint64_t now_ms, int limit,
                                             std::optional<std::string> focus) {
  tui::TasksScreenState state;
  state.label = std::move(label);
  state.every_project = all;
  state.max_running = limit;
  state.selected = std::move(focus);
  tasks_screen_state_refresh(state, records, now_ms);
  return state;
}

void tasks_screen_state_refresh(tui::TasksScreenState& state, const std::vector<Entry>& records, std::uint64_t now_ms) {
  state.rows.clear();
  for (const Entry& e : records) state.rows.push_back(task_row_of(e, now_ms));
  state.now_ms = now_ms;
  state.counts = background_tasks_counts_text(records, state.max_running);
  const bool still = state.selected && std::any_of(records.begin(), records.end(),
                                                   [&](const Entry& e) { return e.id == *state.selected; });
  if (!still) state.selected = records.empty() ? std::nullopt : std::optional<std::string>(records.front().id);
}

namespace {

// What the screen showed when it was last drawn; a pass that would show the
// same, with no task at work, draws nothing.
struct TasksDrawn {
  std::vector<Entry> records;
  std::vector<std::string> log_lines;
  std::optional<std::string> selected, message;
};

bool tasks_at_work(const std::vector<Entry>& records) {
  return std::any_of(records.begin(), records.end(), [](const Entry& e) {
    return e.stage == TaskState::starting || e.stage == TaskState::working;
  });
}

// Stop or keep on the task the key chose, read again first; the words become
// the screen's message.
std::string tasks_screen_act(const fs::path& home, const tui::TasksKeyResult& r) {
  std::optional<Entry> e = task_record_read(code_tasks_folder(home), r.id);
  if (!e) return "that task is gone";
  return act_on(home, r.kind == tui::TasksKey::stop ? "stop" : "keep", *e, false, false).words;
}

// The passes of the screen over a terminal already in its full-screen mode.
Result<std::optional<std::string>> tasks_screen_passes(tui::TtyTerminal& terminal, tui::TasksScreenState& state,
                                                       const fs::path& home, const std::optional<fs::path>& project,
                                                       const TasksViewInputs& inputs, const tui::Theme& theme) {
  const fs::path tasks = code_tasks_folder(home);
  std::optional<TasksDrawn> drawn;
  std::optional<tui::Buffer> last;
  for (;;) {
    std::vector<Entry> records = background_task_records_for(home, project, inputs.all);
    std::vector<std::string> log = state.selected ? task_log_tail(tasks, *state.selected, 12) : std::vector<std::string>{};
    const std::uint64_t now = hosting::unix_now_ms();
    const bool same = drawn && drawn->records == records && drawn->log_lines == log &&
                      drawn->selected == state.selected && drawn->message == state.notice;
    if (!same || tasks_at_work(records)) {
      auto size = tui::terminal_size(1);
      if (!size) return std::unexpected(std::move(size).error());
      tasks_screen_state_refresh(state, records, now);
      state.log_lines = log;
      drawn = TasksDrawn{std::move(records), std::move(log), state.selected, state.notice};
      tui::Buffer buf(tui::Rect{0, 0, size->columns, size->rows});
      tui::background_tasks_screen_draw(state, buf, theme);
      if (last && (last->area().width != size->columns || last->area().height != size->rows)) last.reset();
      terminal.write(tui::buffer_diff(last ? &*last : nullptr, buf, 0));
      TOVRIN_TRY_STATUS(terminal.flush());
      last = std::move(buf);
    }
    auto event = terminal.read_event(std::chrono::milliseconds(500));
    if (!event) return std::unexpected(std::move(event).error());
    if (!*event) continue;
    if (std::holds_alternative<tui::QuitSignalEvent>(**event)) return std::optional<std::string>();
    if (std::holds_alternative<tui::ResizeEvent>(**event)) {
      // The whole screen again at its new size.
      drawn.reset();
      last.reset();
      terminal.write("\x1b[2J");
      continue;
    }
    const auto* key = std::get_if<tui::KeyEvent>(&**event);
    if (!key || key->kind != tui::KeyKind::Press) continue;
    const tui::TasksKeyResult result = tui::background_tasks_key(state, *key);
    if (result.kind == tui::TasksKey::leave) return std::optional<std::string>();
    if (result.kind == tui::TasksKey::open) return std::optional<std::string>(result.id);
    if (result.kind == tui::TasksKey::stop || result.kind == tui::TasksKey::keep)
      state.notice = tasks_screen_act(home, result);
  }
}

}  // namespace

Result<TasksOutcome> tasks_screen_loop(tui::TtyTerminal& terminal, tui::TasksScreenState& state,
                                                     const fs::path& home, const std::optional<fs::path>& project,
                                                     const TasksViewInputs& inputs) {
  const tui::Theme theme = TOVRIN_TRY(tui::full_screen_terminal_enter());
  Result<std::optional<std::string>> outcome = std::optional<std::string>();
  // A fault thrown in the screen becomes the command's error on the way up, so
  // no fatal-error hook runs: the terminal is given back here first.
  try {
    if (Status watched = terminal.watch_signals(true); !watched) outcome = std::unexpected(std::move(watched).error());
    else outcome = tasks_screen_passes(terminal, state, home, project, inputs, theme);
  } catch (...) {
    tui::full_screen_terminal_leave();
    throw;
  }
  tui::full_screen_terminal_leave();
  return outcome;
}

namespace {

// The label the list names the project by: its folder's name.
std::string tasks_label(const Result<fs::path>& project) {
  if (project && !project->filename().empty()) return outside_line(to_valid_utf8(project->filename().string()));
  return "this folder";
}

}  // namespace

std::vector<Entry> background_task_records_for(const fs::path& home, const std::optional<fs::path>& project,
                                               bool all) {
  std::vector<Entry> records = background_task_records_matching(code_tasks_folder(home), home / "code" / "sessions");
  if (!all && project) std::erase_if(records, [&](const Entry& e) { return fs::path(e.project) != *project; });
  return records;
}

TasksViewInputs code_tasks_view_inputs(bool all) {
  const Result<fs::path> found = tasks_project_root();
  TasksViewInputs in;
  if (found) in.project = *found;
  in.all = all || !in.project;
  in.label = tasks_label(found);
  return in;
}

std::string background_tasks_text(const fs::path& home, const std::optional<fs::path>& project, bool all,
                                  std::string_view label, int most, std::uint64_t now_ms) {
  return background_tasks_listing(background_task_records_for(home, project, all), all, label, most, now_ms);
}

Result<TasksOutcome> code_tasks_view(const fs::path& home, bool all, bool json, bool colours,
                                                   std::optional<std::string> focus) {
  history_seal_key(home);
  const std::uint64_t now = hosting::unix_now_ms();
  TasksViewInputs inputs = code_tasks_view_inputs(all);
  if (!json && !colours) {
    print_text(background_tasks_text(home, inputs.project, inputs.all, inputs.label, background_task_limit(), now));
    return std::optional<std::string>();
  }
  inputs.records = background_task_records_for(home, inputs.project, inputs.all);
  if (json) {
    nlohmann::json list = nlohmann::json::object();
    list["all"] = inputs.all;
    list["at_once"] = background_task_limit();
    list["project"] = inputs.project ? nlohmann::json(inputs.project->string()) : nlohmann::json(nullptr);
    list["tasks"] = nlohmann::json::array();
    for (const Entry& e : inputs.records) list["tasks"].push_back(task_summary_json(e, now));
    print_text(compact(list) + "\n");
    return std::optional<std::string>();
  }
  tui::TasksScreenState state = tasks_screen_state_new(inputs.records, inputs.all, inputs.label, now,
                                                       background_task_limit(), std::move(focus));
  tui::TtyTerminal terminal(0, 1);
  return tasks_screen_loop(terminal, state, home, inputs.project, inputs);
}

Result<TasksOutcome> code_tasks_dispatch(const fs::path& home, const std::optional<std::string>& verb,
                                                       const std::optional<std::string>& name, bool all, bool anyway,
                                                       bool yes, bool json, bool plain) {
  if (verb && name) {
    TOVRIN_TRY_STATUS(code_tasks_command(home, *verb, *name, anyway, yes, json));
    return std::optional<std::string>();
  }
  if (verb) {
    if (*verb == "stop" || *verb == "keep" || *verb == "drop")
      return fail(fmt::format("tovrin code tasks {0} needs a task's name: tovrin code tasks {0} NAME", *verb));
    return fail("tovrin code tasks takes stop, keep or drop before a task's name: tovrin code tasks keep NAME");
  }
  // The screen reads its keys from standard input, so that must be a terminal too.
  const bool colours = !json && colours_allowed(plain, ::isatty(1) != 0) && ::isatty(0) != 0;
  return code_tasks_view(home, all, json, colours, std::nullopt);
}

}  // namespace tovrin::app::code
