// The task's own worktree around a code session.
#include "cli/app/code/worktree_place.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/task_entry.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/code/task_record_marks.hpp"
#include "cli/agent/worktrees/worktrees.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

void worktree_say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string worktree_path_shown(const fs::path& p) { return to_valid_utf8(p.native()); }

}  // namespace

Result<agent::Worktree> code_prepare_worktree(std::string_view given) {
  const std::optional<fs::path> root = agent::worktrees_root();
  if (!root) return fail(std::string(agent::kNoWorktreesRoot));
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  std::string name(trim_white_space(given));
  if (name.empty()) name = TOVRIN_TRY(agent::worktree_free_name(*root, here));
  std::optional<agent::Worktree> found = TOVRIN_TRY(agent::worktree_find(here, name));
  agent::Worktree w;
  if (found) {
    w = std::move(*found);
    worktree_say(outside_line(fmt::format("(o_o)  back in the worktree {}, at {}", w.name, worktree_path_shown(w.folder))) +
                 "\n");
  } else {
    w = TOVRIN_TRY(agent::worktree_create(*root, here, name, false, agent::WorktreeKind::task));
    worktree_say(outside_line(fmt::format("(o_o)  tovrin code works in a worktree of its own, {}, at {}, on the branch {} "
                                          "from HEAD; your uncommitted changes aren't in it",
                                          w.name, worktree_path_shown(w.folder), w.branch.value_or("tovrin/" + w.name))) +
                 "\n");
  }
  fs::current_path(w.folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return w;
}

void code_worktree_after(const std::optional<agent::Worktree>& worktree) {
  if (!worktree) return;
  const agent::Worktree w = *worktree;
  const std::optional<fs::path> root = agent::worktrees_root();
  WorktreeOps ops{[&](const TaskWorktree&) { return agent::worktree_has_work(w); },
                  [&](const TaskWorktree&) -> Status {
                    if (!root) return fail("there's no folder for worktrees");
                    return agent::worktree_remove(*root, w);
                  }};
  worktree_after_task(TaskWorktree{w.name, w.folder, w.branch}, ops);
}

tui::rozadu::BackgroundRecords code_background_records(const fs::path& home) {
  const fs::path tasks = code_tasks_folder(home);
  tui::rozadu::BackgroundRecords out;
  out.find = [tasks](std::string_view session) -> std::optional<tui::rozadu::BackgroundTaskFound> {
    for (const Entry& e : background_task_records_read(tasks)) {
      if (e.session != session) continue;
      return tui::rozadu::BackgroundTaskFound{e.id, agent::WorktreeTask{e.name, e.project, e.worktree, e.start}};
    }
    return std::nullopt;
  };
  out.mark_kept = [tasks](std::string_view id, std::string_view start) {
    (void)task_record_mark_kept(tasks, id, start);
  };
  return out;
}

}  // namespace tovrin::app::code
