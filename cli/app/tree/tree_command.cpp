// tovrin tree's printed forms and its front: the folder, the survey with the
// folder's tasks, then the view, the words or the JSON line.
#include "cli/app/tree/tree_command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include <sys/stat.h>

#include <chrono>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/snapshots/reads.hpp"
#include "cli/agent/snapshots/store.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/export/export_task.hpp"
#include "cli/tui/tree/tree_loop.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

// "code on this computer": a mode and, when known, where it ran.
std::string tc_mode_place(const std::string& mode, const std::optional<std::string>& place) {
  if (!place) return mode;
  return mode.empty() ? tui::place_where_words(*place) : mode + " " + tui::place_where_words(*place);
}

// The last words of a task's line: where it ran when that was free, else its cost.
std::string tc_where_or_cost(const tui::TaskTree& t) {
  if (t.last_place && tui::place_label_is_valid(*t.last_place) && t.micro_credits == 0)
    return tui::place_where_words(*t.last_place);
  return tui::credits_short_text(t.micro_credits) + " credits";
}

void tc_write(const std::string& text) {
  write_stdout(text);
}

// The project's checkpoint store under `root` when one is already kept (none is made here).
std::optional<agent::CheckpointStore> checkpoint_store_find(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  agent::CheckpointStore store{root / agent::checkpoint_store_key(canonical.native()), canonical, std::nullopt};
  struct stat st {};
  if (::stat((store.store / "HEAD").c_str(), &st) != 0) return std::nullopt;
  return store;
}

}  // namespace

Status tree_html_export(const fs::path& home, const std::optional<std::string>& folder, const std::string& html,
                        bool json) {
  // A page is made of what is kept, whether the folder is still there or not.
  auto project = tree_project_gather(home, folder, false);
  if (!project) return std::unexpected(std::move(project).error());
  const auto sealing = record_line_sealing();
  tui::exporting::ExportTaskHelp help;
  help.model_words = [](std::string_view id) { return short_model_name(id); };
  if (const auto store = checkpoint_store_find(home / "code" / "snapshots", project->folder)) {
    help.checkpoint_diff = [store = *store](std::string_view, std::string_view before,
                                            std::string_view after) -> std::optional<std::string> {
      auto diff = agent::checkpoint_diff_text(store, std::string(before), std::string(after));
      if (!diff) return std::nullopt;
      return std::move(*diff);
    };
  }
  const tui::exporting::ExportRecordsOf records_of = [&sealing](const tui::TaskTree& tree) {
    auto records = agent::read_file_lines(tree.path, sealing.get());
    return records ? std::move(*records) : std::vector<Json>{};
  };
  const std::uint64_t now_ms = hosting::unix_now_ms();
  const std::string page = tui::exporting::export_html_tasks(*project, records_of, help, now_ms);
  if (auto written = files::write_private_file(html, page); !written)
    return fail(fmt::format("couldn't write {}: {}", html, written.error().innermost()));
  const std::size_t count = project->tasks.size();
  if (json) {
    tc_write(json::dump_compact(Json{{"bytes", page.size()}, {"file", html}, {"tasks", count}}) + "\n");
    return Status{};
  }
  tc_write(fmt::format("wrote {} in {} to {}: it holds your code and your prompts, so read it before you share it\n",
                       count == 1 ? std::string("1 task") : fmt::format("{} tasks", count),
                       outside_line(project->folder_name), outside_line(html)));
  return Status{};
}

Json tree_switch_json(const tui::TreeModeSwitch& s) {
  return Json{{"after_step", s.after_step},
              {"from_mode", s.from_mode},
              {"from_place", agent::json_from_optional_text(s.from_place)},
              {"mode", s.mode},
              {"place", agent::json_from_optional_text(s.place)}};
}

Json tree_trouble_json(const tui::TreeNote& n) { return Json{{"step", n.step ? Json(*n.step) : Json()}, {"what", n.text}}; }

Json tree_task_json(const tui::TaskTree& t) {
  Json switches = Json::array();
  for (const auto& s : t.mode_switches) switches.push_back(tree_switch_json(s));
  Json trouble = Json::array();
  for (const auto& n : t.notes) trouble.push_back(tree_trouble_json(n));
  Json forked = t.forked_from ? Json{{"name", t.forked_from->second}, {"task", t.forked_from->first}} : Json();
  return Json{{"attempt", t.attempt},
              {"attempts", t.attempts},
              {"changed", t.changed},
              {"forked_from", std::move(forked)},
              {"micro_seeds", t.micro_credits},
              {"mode", t.mode},
              {"name", t.name},
              {"outcome", agent::json_from_optional_text(t.outcome)},
              {"place", agent::json_from_optional_text(t.last_place)},
              {"steps", t.steps.size()},
              {"switches", std::move(switches)},
              {"task", t.id},
              {"title", t.title},
              {"trouble", std::move(trouble)}};
}

std::string tree_plain_text(const tui::ProjectTree& p) {
  // The names, modes, places and troubles come from record files: each reaches
  // the terminal as one line without its controls.
  std::string out = fmt::format("{}: {} tasks\n", outside_line(p.folder_name), p.tasks.size());
  for (const tui::TaskTree& t : p.tasks) {
    const std::string outcome = t.outcome ? std::string(agent::task_outcome_words(*t.outcome)) : "no end written";
    out += fmt::format("  {} \u00b7 {} \u00b7 {} \u00b7 {}\n", outside_line(t.name), outcome,
                       count_words(t.steps.size(), "step", "steps"), outside_line(tc_where_or_cost(t)));
    for (const auto& s : t.mode_switches)
      out += fmt::format("      after step {}: {}, from {}\n", s.after_step, outside_line(tc_mode_place(s.mode, s.place)),
                         outside_line(tc_mode_place(s.from_mode, s.from_place)));
    if (t.forked_from) out += fmt::format("      forked from \u201c{}\u201d\n", outside_line(t.forked_from->second));
    if (t.attempts > 1)
      out += fmt::format("      on attempt {} of {}: /attempts in tovrin code goes back to another, files and all\n",
                         t.attempt, t.attempts);
    for (const auto& n : t.notes)
      out += n.step ? fmt::format("      step {}: {}\n", *n.step, outside_line(n.text))
                    : fmt::format("      {}\n", outside_line(n.text));
  }
  // What the project keeps besides its tasks: the memories when they're on, each skill's life.
  if (p.memory_on)
    out += fmt::format("memories: {} confirmed \u00b7 {} new \u00b7 {} waiting for you \u00b7 {} unused \u00b7 {} retired\n",
                       p.memories_confirmed, p.memories_new, p.memories_waiting, p.memories_unused,
                       p.memories_retired);
  // Each skill of the project with its life, found by its name, and what its line costs a step.
  for (const auto& [name, description] : p.skills) {
    agent::SkillRow row;
    row.name = name;
    for (const agent::SkillRow& kept : p.skill_rows)
      if (kept.name == name) {
        row = kept;
        break;
      }
    row.tokens_a_step = agent::skill_line_tokens(name, description);
    out += "skill " + outside_line(agent::skill_life_line(row)) + "\n";
  }
  return out;
}

Result<tui::ProjectTree> tree_project_gather(const fs::path& home, const std::optional<std::string>& folder,
                                             bool folder_must_exist) {
  history_seal_key(home);
  fs::path where;
  if (folder) {
    where = *folder;
  } else {
    std::error_code ec;
    where = fs::current_path(ec);
    if (ec) return fail(Error::from_errno(ec.value()));
  }
  // No stop to give: the command listens for no signal (Ctrl+C ends it as
  // any program), so each git question ends at its own limit.
  tui::ProjectTree project = tui::rules_files_survey(where, {}, home);
  const auto sealing = record_line_sealing();
  project.tasks = tui::project_task_trees(home / "code" / "sessions", where, sealing.get());
  std::error_code ec;
  if (folder_must_exist && !fs::is_directory(where, ec) && project.tasks.empty())
    return fail(fmt::format("{} isn't a folder here: tovrin tree takes a project's folder, or this one",
                            folder ? *folder : where.string()));
  return project;
}

Task<Status> tree_command_run(fs::path home, std::optional<std::string> folder, std::optional<std::string> html,
                              bool json, bool screens) {
  if (html) {
    // Reading every task's records, git and the file write: the blocking pool's work.
    Status done = co_await run_blocking([&]() -> Status { return tree_html_export(home, folder, *html, json); });
    co_return done;
  }
  // In words the whole command is one short read that waits for nothing, run
  // where the command starts (the runtime's threads never start for it, as for
  // config); the view waits on the terminal, so it goes to the blocking pool
  // with its gathering.
  if (screens) {
    Status done = co_await run_blocking([&]() -> Status {
      auto project = tree_project_gather(home, folder);
      if (!project) return std::unexpected(std::move(project).error());
      const auto sealing = record_line_sealing();
      tui::TreeView view = tui::tree_view_new(std::move(*project), std::nullopt, sealing->open ? sealing.get() : nullptr);
      return tui::tree_view_loop(view);
    });
    co_return done;
  }
  auto project = tree_project_gather(home, folder);
  if (!project) co_return std::unexpected(std::move(project).error());
  if (json) {
    Json tasks = Json::array();
    for (const auto& t : project->tasks) tasks.push_back(tree_task_json(t));
    tc_write(json::dump_compact(Json{{"folder", project->folder.string()}, {"tasks", std::move(tasks)}}) + "\n");
    co_return Status{};
  }
  tc_write(tree_plain_text(*project));
  co_return Status{};
}

}  // namespace tovrin::app
