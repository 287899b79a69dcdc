// What is done to a background task from outside its process: stopping it,
// keeping its changes and dropping it. Each of them acts only on what is
// plainly the task's: the process that holds its lock, the folder of its
// worktree.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/worktrees/worktrees.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;

std::optional<pid_t> task_lock_holder(const fs::path& folder, std::string_view id) {
  struct stat st {};
  const fs::path lock = folder / (std::string(id) + ".lock");
  if (::stat(lock.c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 5353 fe:00:10952706 0 EOF": the holder's pid, then
  // the device (major:minor in hexadecimal) and the inode of the locked file.
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, advisory, access, pid_text, file;
    if (!(in >> number >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(in >> advisory >> access >> pid_text >> file)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    const std::size_t c1 = file.find(':'), c2 = file.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    try {
      const unsigned long major = std::stoul(file.substr(0, c1), nullptr, 16);
      const unsigned long minor = std::stoul(file.substr(c1 + 1, c2 - c1 - 1), nullptr, 16);
      const unsigned long long inode = std::stoull(file.substr(c2 + 1));
      if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
      const long pid = std::stol(pid_text);
      if (pid > 0) return pid_t(pid);
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command's name is in parentheses and may hold anything: the fields
  // after the last ")" are state (3rd) and so on; the start time is the 22nd.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(rest >> field)) return std::nullopt;
    if (n == 22) {
      try {
        return std::stoull(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until the task's lock is free or `limit` has passed.
bool wait_lock_free(const fs::path& folder, std::string_view id, std::chrono::milliseconds limit,
                    std::chrono::milliseconds pause) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (!task_lock_try(folder, id)) return true;
    std::this_thread::sleep_for(pause);
  }
  return !task_lock_try(folder, id);
}

// Signals the task's group only while the recorded process still is the one
// holding the task's lock, and still the process it was when first seen.
bool signal_task(const fs::path& folder, std::string_view id, pid_t pid, std::uint64_t ticks, int signal) {
  if (task_lock_holder(folder, id) != pid) return false;
  if (process_start_ticks(pid) != ticks) return false;
  return ::kill(-pid, signal) == 0 || ::kill(pid, signal) == 0;
}

}  // namespace

Result<TaskStopped> task_stop(const fs::path& folder, const Entry& entry) {
  if (!task_lock_try(folder, entry.id)) return TaskStopped::not_running;
  if (entry.in_screen)
    return fail(fmt::format("\u201c{}\u201d is open in tovrin code's screen: esc there stops it", outside_line(entry.name)));
  if (!entry.pid || *entry.pid <= 1) return fail("tovrin didn't record its process");
  const pid_t pid = pid_t(*entry.pid);
  // A recorded number can belong to another program by now: only the process
  // that holds the task's lock is the task's, and its start time pins it.
  const std::optional<pid_t> holder = task_lock_holder(folder, entry.id);
  const std::optional<std::uint64_t> ticks = process_start_ticks(pid);
  if (holder != pid || !ticks)
    return fail(fmt::format("the process tovrin recorded for \u201c{}\u201d isn't the one running it, so nothing "
                            "was signalled",
                            outside_line(entry.name)));
  if (!signal_task(folder, entry.id, pid, *ticks, SIGTERM)) {
    if (!task_lock_try(folder, entry.id)) return TaskStopped::stopped;
    return fail(fmt::format("the process tovrin recorded for \u201c{}\u201d isn't the one running it, so nothing "
                            "was signalled",
                            outside_line(entry.name)));
  }
  using namespace std::chrono_literals;
  if (wait_lock_free(folder, entry.id, 10s, 100ms)) return TaskStopped::stopped;
  if (signal_task(folder, entry.id, pid, *ticks, SIGKILL)) (void)wait_lock_free(folder, entry.id, 2s, 50ms);
  return TaskStopped::stopped;
}

namespace {

agent::WorktreeTask worktree_task_of(const Entry& e) {
  return {.name = e.name, .project = e.project, .worktree = e.worktree, .start = e.start};
}

// Whether `folder` is a real folder, reached without links, that is a child of
// the worktrees' folder of `project` (`<root>/<name>-<key>/`), for some root.
bool own_worktree_folder(const fs::path& folder, const fs::path& project) {
  const fs::path clean = folder.lexically_normal();
  if (!clean.is_absolute() || !clean.has_parent_path() || clean.filename().empty()) return false;
  const fs::path parent = clean.parent_path();
  const fs::path root = parent.parent_path();
  if (root.empty() || root == parent) return false;
  std::error_code ec;
  const fs::path canon_project = fs::canonical(project, ec);
  if (ec) return false;
  auto expected = agent::worktree_project_dir(root, canon_project);
  if (!expected || expected->lexically_normal() != parent) return false;
  fs::path at;
  for (const fs::path& part : clean) {
    at /= part;
    if (at == at.root_path()) continue;
    if (!fs::is_directory(fs::symlink_status(at, ec)) || ec) return false;
  }
  return true;
}

}  // namespace

void task_worktree_remove(const Entry& e) {
  const fs::path folder(e.worktree);
  if (folder.empty()) return;
  auto found = agent::worktree_find(e.project, e.worktree_name);
  if (found && *found && (*found)->folder.lexically_normal() == folder.lexically_normal()) {
    const fs::path root = folder.lexically_normal().parent_path().parent_path();
    if (agent::worktree_remove(root, **found)) return;
  }
  // Not one of the project's worktrees any more: its folder goes, but only a
  // folder that is plainly the task's worktree folder.
  if (!own_worktree_folder(folder, e.project)) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (found) (void)agent::git_output(e.project, {"worktree", "prune"});
}

Result<TaskKept> task_keep(const fs::path& folder, const Entry& entry, const fs::path& stores, bool force) {
  std::optional<TaskLock> lock = task_lock_acquire(folder, entry.id);
  if (!lock)
    return fail(fmt::format("\u201c{}\u201d is working: keep its changes once it waits for you or ends",
                            outside_line(entry.name)));
  agent::KeepOutcome kept = TOVRIN_TRY(agent::worktree_keep_changes(worktree_task_of(entry), stores, force));
  if (!kept.kept) return TaskKept{false, std::move(kept.paths)};
  task_worktree_remove(entry);
  if (std::optional<Entry> again = task_record_read(folder, entry.id)) {
    again->kept_ms = hosting::unix_now_ms();
    (void)task_record_write(folder, *again);
  }
  return TaskKept{true, std::move(kept.paths)};
}

Result<TaskDropped> task_drop(const fs::path& folder, const Entry& entry, const fs::path& stores, bool force) {
  std::optional<TaskLock> lock = task_lock_acquire(folder, entry.id);
  if (!lock)
    return fail(fmt::format("\u201c{}\u201d is working: tovrin code tasks stop stops it first", outside_line(entry.name)));
  std::vector<std::string> files;
  if (auto changed = agent::worktree_changed_files(worktree_task_of(entry), stores)) files = std::move(*changed);
  if (!force && !files.empty()) return TaskDropped{false, std::move(files)};
  task_worktree_remove(entry);
  lock.reset();
  task_files_remove(folder, entry.id);
  return TaskDropped{true, std::move(files)};
}

}  // namespace tovrin::app::code
