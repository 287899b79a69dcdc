// `tovrin code tasks`: the list of background tasks, plain or as JSON, and
// stopping, keeping or dropping one of them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/background_start.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/task_record_updates.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/tasks/tasks_screen.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

struct ActOutcome {
  std::string words;
  bool ok = false;
};

ActOutcome act_on(const fs::path& home, std::string_view verb, const Entry& e, bool anyway, bool yes) {
  const fs::path tasks = code_tasks_folder(home);
  const fs::path stores = home / "code" / "snapshots";
  const std::string name = outside_line(e.name);
  if (verb == "stop") {
    auto stopped = task_stop(tasks, e);
    if (!stopped) return {stopped.error().text(), true};
    if (*stopped == TaskStopped::not_running) return {fmt::format("\u201c{}\u201d wasn't running", name), true};
    return {fmt::format("stopped \u201c{}\u201d: its changes stay in its worktree", name), true};
  }
  if (verb == "keep") {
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
    print_text(fmt::format("{}  {}\n", outcome.ok ? "(^_^)" : "(-_-)", outcome.words));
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
  r.budget = task_budget_text(e);
  r.budget_names_credits = r.budget != "no credits";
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
  state.selected = std::move(focus);
  tasks_screen_state_refresh(state, records, now_ms, limit);
  return state;
}

void tasks_screen_state_refresh(tui::TasksScreenState& state, const std::vector<Entry>& records, std::uint64_t now_ms,
                                int limit) {
  state.rows.clear();
  for (const Entry& e : records) state.rows.push_back(task_row_of(e, now_ms));
  state.counts = background_tasks_counts_text(records, limit);
  const bool still = state.selected && std::any_of(records.begin(), records.end(),
                                                   [&](const Entry& e) { return e.id == *state.selected; });
  if (!still) state.selected = records.empty() ? std::nullopt : std::optional<std::string>(records.front().id);
}

namespace {

// The full-screen list: gathered again before each pass, stop and keep done
// here, Enter hands the chosen task back to be opened.
Result<std::optional<std::string>> tasks_screen(const fs::path& home, const std::optional<fs::path>& project,
                                                bool every, const std::string& label,
                                                std::optional<std::string> focus = std::nullopt) {
  const fs::path tasks = code_tasks_folder(home);
  std::vector<Entry> records = background_task_records_for(home, project, every);
  tui::TasksScreenState state =
      tasks_screen_state_new(records, every, label, now_unix_ms(), background_task_limit(), std::move(focus));
  auto refresh = [&](tui::TasksScreenState& s) {
    records = background_task_records_for(home, project, every);
    tasks_screen_state_refresh(s, records, now_unix_ms(), background_task_limit());
    s.log_lines = s.selected ? task_log_tail(tasks, *s.selected, 12) : std::vector<std::string>{};
  };
  auto act = [&](const tui::TasksKeyResult& r) -> std::string {
    std::optional<Entry> e = task_record_read(tasks, r.id);
    if (!e) return "that task is gone";
    return act_on(home, r.kind == tui::TasksKey::stop ? "stop" : "keep", *e, false, false).words;
  };
  const auto colours = static_cast<tui::ThemeMode>(colours_choice().value_or(ColourScheme::Clock));
  auto chosen = TOVRIN_TRY(tui::background_tasks_screen_run(state, refresh, act, colours));
  if (!chosen) return std::optional<std::string>();
  return chosen;
}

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

TasksViewInputs code_tasks_view_inputs(const fs::path& home, bool all) {
  const Result<fs::path> found = tasks_project_root();
  TasksViewInputs in;
  if (found) in.project = *found;
  in.all = all || !in.project;
  in.records = background_task_records_for(home, in.project, in.all);
  in.label = tasks_label(found);
  return in;
}

Result<std::optional<std::string>> code_tasks_view(const fs::path& home, bool all, bool json, bool colours,
                                                   std::optional<std::string> focus) {
  history_seal_key(home);
  const std::uint64_t now = now_unix_ms();
  const TasksViewInputs inputs = code_tasks_view_inputs(home, all);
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
  if (colours) return tasks_screen(home, inputs.project, inputs.all, inputs.label, std::move(focus));
  print_text(background_tasks_text(inputs.records, inputs.all, inputs.label, background_task_limit(), now));
  return std::optional<std::string>();
}

Result<std::optional<std::string>> code_tasks_dispatch(const fs::path& home, const std::optional<std::string>& verb,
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
