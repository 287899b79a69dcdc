// Opening a background task in tovrin code's screen: the task is claimed by
// taking its lock, so one process at a time has it (its own process or one
// screen), and given back with what its session did when the screen ends.
#include <unistd.h>

#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/background_start.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/agent/worktrees/worktrees.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

std::optional<Entry> background_task_mark_open(const fs::path& tasks, std::string_view id) {
  std::optional<Entry> e = task_record_read(tasks, id);
  if (!e) return std::nullopt;
  e->in_screen = true;
  e->pid = std::uint32_t(::getpid());
  if (e->stage != TaskState::needs_you) e->stage = TaskState::working;
  if (!task_record_write(tasks, *e)) return std::nullopt;
  return e;
}

// The record NAME points to: its id or session anywhere, else a name of this
// project's tasks (all tasks' outside a project). A kept task of this folder
// that NAME names exactly is that one, not a background task whose name only
// holds NAME.
std::optional<Entry> task_named(const fs::path& home, const std::vector<Entry>& records, std::string_view name) {
  const std::string wanted(trim_white_space(name));
  for (const Entry& e : records)
    if (e.id == wanted || (e.session && *e.session == wanted)) return e;
  std::vector<Entry> here;
  if (auto project = tasks_project_root()) {
    for (const Entry& e : records)
      if (fs::path(e.project) == *project) here.push_back(e);
  } else {
    here = records;
  }
  if (here.empty()) return std::nullopt;
  // Lower-cased as names are kept apart (the full mapping, not ASCII alone), so
  // "Über …" is the task named "über …".
  const std::string wanted_lower = unicode_lower(wanted);
  for (const Entry& e : here)
    if (unicode_lower(e.name) == wanted_lower) return e;
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  if (!ec) {
    auto sealing = record_line_sealing();
    if (agent::task_find_named(home / "code" / "sessions", folder, name, sealing.get())) return std::nullopt;
  }
  if (auto found = tasks_find_by_name(here, wanted)) return *found;
  return std::nullopt;
}

// Claiming NAME: not a background task, one still at work elsewhere (its
// record), or opened here.
struct ClaimWorking {
  Entry entry;
};
using BackgroundClaim = std::variant<std::monostate, ClaimWorking, BackgroundOpened>;

Result<BackgroundClaim> background_task_claim(const fs::path& home, std::string_view name) {
  if (name == "latest") return BackgroundClaim{};
  history_seal_key(home);
  const fs::path tasks = code_tasks_folder(home);
  const std::vector<Entry> records = background_task_records_matching(tasks, home / "code" / "sessions");
  std::optional<Entry> found = task_named(home, records, name);
  // A task run here without a worktree (tovrin code --run keeps its entry
  // too) is no background task: the kept task of that name goes on instead.
  if (!found || found->worktree.empty()) return BackgroundClaim{};
  const std::string shown = outside_line(found->name);
  if (found->kept_ms)
    return fail(fmt::format("\u201c{}\u201d's changes were kept into the project, and its worktree went; tovrin "
                            "history has its record",
                            shown));
  if (task_lock_try(tasks, found->id)) {
    if (found->in_screen) return fail(fmt::format("\u201c{}\u201d is open in tovrin code's screen already", shown));
    return BackgroundClaim{ClaimWorking{*found}};
  }
  if (!found->session)
    return fail(fmt::format("\u201c{0}\u201d never began: tovrin code tasks drop \"{0}\" forgets it", shown));
  std::error_code ec;
  if (!fs::is_directory(found->worktree, ec))
    return fail(fmt::format("\u201c{}\u201d's worktree is gone, so it can't be opened: tovrin code tasks drop forgets it",
                            shown));
  std::optional<TaskLock> lock = task_lock_acquire(tasks, found->id);
  if (!lock) return fail("another process opened it just now");
  std::optional<Entry> marked = background_task_mark_open(tasks, found->id);
  return BackgroundClaim{BackgroundOpened{marked.value_or(*found), std::move(*lock)}};
}

}  // namespace

Result<BackgroundOpen> background_task_open(const fs::path& home, std::string_view resume_name, bool list) {
  std::string wanted(resume_name);
  for (;;) {
    BackgroundClaim claim = TOVRIN_TRY(background_task_claim(home, wanted));
    if (std::holds_alternative<std::monostate>(claim)) return BackgroundOpen{};
    if (auto* opened = std::get_if<BackgroundOpened>(&claim)) return BackgroundOpen{std::move(*opened), false};
    const Entry& working = std::get<ClaimWorking>(claim).entry;
    if (!list)
      return fail(fmt::format("\u201c{}\u201d is working in the background: tovrin code tasks shows how it goes, and it "
                              "waits for you when it needs you",
                              outside_line(working.name)));
    // On a colour terminal the person follows it in the list, and may open
    // it (or another) once it is free.
    std::optional<std::string> chosen = TOVRIN_TRY(code_tasks_view(home, false, false, true, working.id));
    if (!chosen) return BackgroundOpen{std::nullopt, true};
    wanted = *chosen;
  }
}

void background_task_close(const fs::path& home, BackgroundOpened& opened) {
  const fs::path tasks = code_tasks_folder(home);
  std::vector<nlohmann::json> lines;
  if (opened.entry.session) {
    auto sealing = record_line_sealing();
    if (auto read = agent::read_file_lines(home / "code" / "sessions" / (*opened.entry.session + ".jsonl"),
                                           sealing.get()))
      lines = std::move(*read);
  }
  const TaskRecordSummary s = task_record_summary(lines);
  if (std::optional<Entry> e = task_record_read(tasks, opened.entry.id)) {
    e->in_screen = false;
    e->pid.reset();
    e->stage = s.state;
    e->question = s.waiting_what;
    e->outcome = s.outcome;
    e->spent = std::max(e->spent, s.side_cost_micro_credits);
    e->steps = std::max(e->steps, s.last_step);
    e->last = s.words;
    e->ended_ms = hosting::unix_now_ms();
    if (task_record_write(tasks, *e) && e->kept_ms) {
      // Its changes came into the project before: a worktree with nothing
      // new since then goes.
      const agent::WorktreeTask task{.name = e->name, .project = e->project, .worktree = e->worktree, .start = e->start};
      if (auto changed = agent::worktree_changed_files(task, home / "code" / "snapshots"); changed && changed->empty()) {
        opened.lock.reset();
        task_worktree_remove(*e);
      }
    }
  }
  opened.lock.reset();
}

}  // namespace tovrin::app::code
