// Starting a background task: its name, worktree and record, and its own
// process, detached from the person's terminal.
#include "cli/app/code/background_start.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/snapshots/store.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/tools/git_run.hpp"
#include "cli/agent/turn/names_part.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/worktrees/worktrees.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/spawn_session.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"

extern char** environ;

namespace tovrin::app::code {
namespace fs = std::filesystem;

Result<fs::path> tasks_project_root() {
  std::error_code ec;
  const fs::path here = fs::canonical(fs::current_path(ec), ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("reading the current folder"));
  if (auto checked = agent::worktree_check_repo(here); !checked) return std::unexpected(std::move(checked).error());
  fs::path top = here;
  // Only a git that couldn't run is an error; one that ran and printed no
  // folder (or failed) leaves the current folder as the project's.
  std::optional<tools::GitRun> shown = tools::run_git(
      here, {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "rev-parse", "--show-toplevel"});
  if (!shown) return fail(Error::from_errno(errno).context("running git"));
  const std::string text(shown->by_signal || shown->status != 0 ? std::string()
                                                                : trim_white_space(to_valid_utf8(shown->out)));
  if (!text.empty()) {
    const fs::path made = fs::canonical(text, ec);
    if (!ec) top = made;
  }
  if (std::optional<fs::path> main = agent::worktree_main_folder(top)) return *main;
  return top;
}

std::optional<std::string> background_terminal_path() {
  for (int fd : {2, 1, 0}) {
    if (::isatty(fd) == 0) continue;
    char name[4096];
    if (::ttyname_r(fd, name, sizeof name) == 0) return to_valid_utf8(name);
  }
  return std::nullopt;
}

namespace {

// The place count a start is told about: tasks of any project that work or
// wait on their own, this one left out.
std::size_t tasks_holding_places(const fs::path& tasks, const fs::path& sessions, std::string_view id) {
  std::size_t n = 0;
  for (const Entry& e : background_task_records_matching(tasks, sessions))
    n += e.id != id && (e.stage == TaskState::starting || e.stage == TaskState::working) && !e.in_screen;
  return n;
}

// The first free worktree name from the base: base, base-2, base-3, ...
Result<std::string> free_worktree_name(const fs::path& root, const fs::path& project, const std::string& base) {
  const fs::path dir = TOVRIN_TRY(agent::worktree_project_dir(root, project));
  for (std::uint64_t n = 1;; ++n) {
    const std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / candidate, ec))) continue;
    auto found = TOVRIN_TRY(agent::worktree_find(project, candidate));
    if (!found) return candidate;
  }
}

struct SpawnFiles {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnFiles() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnFiles() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts the task's process: standard input from the null device, output and
// errors appended to its .out file, in a session of its own.
Result<pid_t> spawn_task_process(const fs::path& program, const std::vector<std::string>& args, int out_fd,
                                 int err_fd, const std::optional<std::string>& terminal) {
  SpawnFiles spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_fd, 2);
  // Nothing else of this process reaches the task's (a descriptor some library left
  // without close-on-exec included).
  if (int closed = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3)) return fail(Error::from_errno(closed));
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (int set = new_session_before_exec(spawn.attributes)) return fail(Error::from_errno(set));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (terminal && entry.starts_with("TOVRIN_BACKGROUND_TERMINAL=")) continue;
    env_text.emplace_back(entry);
  }
  if (terminal) env_text.push_back("TOVRIN_BACKGROUND_TERMINAL=" + *terminal);
  std::vector<char*> argv, envp;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> owned = args;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, name.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data());
  if (rc != 0) return fail(Error::from_errno(rc));
  return pid;
}

}  // namespace

Result<BackgroundStarted> background_task_start(const fs::path& home, const BackgroundRequest& request) {
  const fs::path tasks = code_tasks_folder(home);
  const fs::path sessions = home / "code" / "sessions";
  const fs::path project = TOVRIN_TRY(tasks_project_root());
  const std::optional<fs::path> root = agent::worktrees_root();
  if (!root) return fail(std::string(agent::kNoWorktreesRoot));
  const std::string title = agent::task_title_from_message(request.message);
  const std::string name = task_name_unique(tasks, project, title);
  std::string base;
  if (std::optional<std::string> slug = task_worktree_slug(name)) base = std::move(*slug);
  else base = TOVRIN_TRY(agent::worktree_free_name(*root, project));
  const std::string worktree_name = TOVRIN_TRY(free_worktree_name(*root, project, base));
  const agent::Worktree made =
      TOVRIN_TRY(agent::worktree_create(*root, project, worktree_name, true, agent::WorktreeKind::task));

  Entry e;
  if (auto store = agent::checkpoint_store_open(home / "code" / "snapshots", project))
    if (auto tree = agent::worktree_snapshot(*store, made.folder)) e.start = std::move(*tree);
  e.id = agent::task_id_new();
  e.name = name;
  e.message = request.message;
  e.project = project.string();
  e.worktree = made.folder.string();
  e.worktree_name = made.name;
  e.mode = request.mode;
  e.budget = request.budget;
  e.max_steps = request.max_steps;
  e.stage = TaskState::starting;
  e.created_ms = hosting::unix_now_ms();
  TOVRIN_TRY_STATUS(task_record_write(tasks, e));
  const bool waits = tasks_holding_places(tasks, sessions, e.id) >= std::size_t(background_task_limit());

  const fs::path out = task_out_path(tasks, e.id);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out_fd < 0) return fail(Error::from_errno(errno).context("opening " + to_valid_utf8(out.native())));
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ::close(out_fd);
    return fail(Error::from_errno(ec.value()).context("finding this program"));
  }
  // Errors go to a second handle on the same file, made here: a failure to
  // make it is the start's error before any process, which leaves the
  // worktree and the record as the other failures before the start do.
  const int err_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) {
    const int err = errno;
    ::close(out_fd);
    return fail(Error::from_errno(err).context("duplicating the handle of " + to_valid_utf8(out.native())));
  }
  auto pid = spawn_task_process(program, background_child_args(request.args, request.message, e.id), out_fd, err_fd,
                                background_terminal_path());
  ::close(err_fd);
  ::close(out_fd);
  if (!pid) {
    (void)agent::worktree_remove(*root, made);
    task_files_remove(tasks, e.id);
    return fail(std::move(pid).error().context("couldn't start the task's process"));
  }
  // Until the process has taken the task and recorded itself as its process
  // (from then on `tovrin code tasks stop` reaches it), ended, or 10 s have passed.
  using namespace std::chrono;
  const auto until = steady_clock::now() + seconds(10);
  while (steady_clock::now() < until) {
    if (std::optional<Entry> now = task_record_read(tasks, e.id); now && now->pid == std::uint32_t(*pid)) break;
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  e.pid = std::uint32_t(*pid);
  return BackgroundStarted{std::move(e), waits};
}

std::vector<std::string> code_bg_lines(const BackgroundStarted& s) {
  const std::string name = outside_line(s.entry.name);
  std::vector<std::string> lines;
  if (s.waits) {
    lines.push_back(fmt::format("(o_o)  \u201c{}\u201d waits to start in the background, in a worktree of its own", name));
    lines.push_back(fmt::format("       {} background tasks run at once; it starts when one ends", background_task_limit()));
  } else {
    lines.push_back(fmt::format("(o_o)  \u201c{}\u201d started in the background, in a worktree of its own", name));
  }
  if (s.entry.mode == "ask")
    lines.push_back("       in ask first it waits for your yes at each change; --mode go lets it work in the sandbox");
  lines.push_back(fmt::format("       its changes stay at {} until you keep them", outside_line(s.entry.worktree)));
  lines.push_back(fmt::format("       tovrin code tasks shows how it goes; tovrin code --resume \"{}\" opens it", name));
  return lines;
}

Status code_bg_command(const fs::path& home, std::string_view message, std::string_view mode_word,
                       std::uint32_t max_steps, bool json, double budget_credits) {
  if (trim_white_space(message).empty()) return fail("--bg needs a task: tovrin code --bg \"add a retry to the uploader\"");
  // A background task can't be asked, so its words for a missing sandbox end at the reason.
  if (agent::parse_task_mode(mode_word) == agent::TaskMode::go)
    if (std::optional<std::string> reason = sandbox_missing_reason())
      return fail(fmt::format("go mode needs a sandbox for commands, and there's none here: {}", *reason));
  const Mode mode = TOVRIN_TRY(mode_parse(mode_word));
  history_seal_key(home);
  BackgroundRequest request;
  request.message = std::string(message);
  request.mode = mode == Mode::plan ? "plan" : mode == Mode::ask ? "ask" : "go";
  request.budget = credits_to_micros(budget_credits);
  request.max_steps = max_steps;
  const std::vector<std::string>& all = process_args();
  if (!all.empty()) request.args.assign(all.begin() + 1, all.end());
  const BackgroundStarted started = TOVRIN_TRY(background_task_start(home, request));
  std::string out;
  if (json) {
    out = task_summary_json(started.entry, hosting::unix_now_ms()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    for (const std::string& line : code_bg_lines(started)) out += line + "\n";
  }
  write_stdout(out);
  return {};
}

}  // namespace tovrin::app::code
