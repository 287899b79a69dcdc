// Starting children with posix_spawn, waiting for them through a pidfd, and stopping
// their process groups.
#include "base/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/tether.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace tovrin {
namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Owns a file descriptor until it is released.
struct ProcessFd {
  int fd = -1;
  ProcessFd() = default;
  explicit ProcessFd(int f) : fd(f) {}
  ProcessFd(ProcessFd&& o) noexcept : fd(o.release()) {}
  ProcessFd& operator=(ProcessFd&&) = delete;
  ~ProcessFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A pipe whose descriptors are all above the standard streams, so that dup2 in the
// child always makes a fresh copy (a dup2 onto itself would keep close-on-exec).
Result<std::pair<ProcessFd, ProcessFd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail_errno("making a pipe");
  ProcessFd ends[2] = {ProcessFd(p[0]), ProcessFd(p[1])};
  for (auto& end : ends) {
    if (end.fd > 2) continue;
    int moved = ::fcntl(end.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail_errno("making a pipe");
    ProcessFd old(end.release());
    end.fd = moved;
  }
  return std::pair<ProcessFd, ProcessFd>{ProcessFd(ends[0].release()), ProcessFd(ends[1].release())};
}

Result<ProcessFd> nonblocking(ProcessFd fd) {
  int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno("making a pipe");
  return fd;
}

// The program's path: as given when it names a path, else the first match on PATH
// (the child's PATH when its environment has one), searched as every program of
// this one is found: an empty or relative entry names no folder, so a project's
// own "git" is never the one run.
Result<std::string> find_program(const std::string& program, const Environment& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto it = env.find("PATH"); it != env.end()) {
    path = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  } else {
    path = kDefaultPath;
  }
  if (!program.empty())
    if (auto found = files::path_search(path, program)) return found->string();
  return fail(Error::from_errno(ENOENT));
}

Status check_text(const std::string& text, bool is_key) {
  if (text.find('\0') != std::string::npos) return fail("it holds a NUL byte");
  if (is_key && (text.empty() || text.find('=') != std::string::npos))
    return fail(fmt::format("\"{}\" isn't an environment variable's name", text));
  return {};
}

// The argument and environment arrays for posix_spawn, pointing into owned strings.
struct ExecArrays {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Result<ExecArrays> exec_arrays(const std::vector<std::string>& argv, const Environment& env) {
  ExecArrays a;
  a.storage.reserve(argv.size() + env.size());
  for (const auto& arg : argv) {
    TOVRIN_TRY_STATUS(check_text(arg, false));
    a.storage.push_back(arg);
  }
  for (const auto& [key, value] : env) {
    TOVRIN_TRY_STATUS(check_text(key, true));
    TOVRIN_TRY_STATUS(check_text(value, false));
    a.storage.push_back(key + "=" + value);
  }
  for (std::size_t i = 0; i < a.storage.size(); ++i) (i < argv.size() ? a.argv : a.envp).push_back(a.storage[i].data());
  a.argv.push_back(nullptr);
  a.envp.push_back(nullptr);
  return a;
}

// The program and its argv as posix_spawn gets them: as given, or, for a child that
// ends with this process, this program's own file as the tether in front of them.
Result<std::pair<std::string, std::vector<std::string>>> spawn_words(const std::string& path, const SpawnOptions& o) {
  std::vector<std::string> argv{o.program};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  if (!o.die_with_parent && !o.guard_group) return std::pair{path, std::move(argv)};
  if (!tether_ready()) return fail("this program can't tie a child's life to its own (its main never called tether_check)");
  std::vector<std::string> tethered{o.program};
  for (auto& word : tether_args(static_cast<int>(::getpid()), path, argv, o.guard_group)) tethered.push_back(std::move(word));
  // The kernel reads this link in the child as it starts, which is still a copy of this
  // process: it names this program's file even if that was replaced since.
  return std::pair{std::string("/proc/self/exe"), std::move(tethered)};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A group of its own (or a session, which leads a group of the same id, or, when
// asked, this process's group), every signal at its default action (SIGPIPE
// included: this process ignores it) and nothing blocked, whatever the spawning
// thread had.
int set_attributes(posix_spawnattr_t& attr, bool new_session, bool same_group) {
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&none);
  // A session leader can't join a group, so the session alone gives the group.
  const short group = new_session ? short(POSIX_SPAWN_SETSID) : same_group ? short(0) : short(POSIX_SPAWN_SETPGROUP);
  if (int rc = posix_spawnattr_setflags(&attr, short(group | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)))
    return rc;
  if (!new_session && !same_group)
    if (int rc = posix_spawnattr_setpgroup(&attr, 0)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults)) return rc;
  return posix_spawnattr_setsigmask(&attr, &none);
}

int route_output(posix_spawn_file_actions_t& fa, OutputTo to, int child_end, int file, int target) {
  switch (to) {
    case OutputTo::Pipe: return posix_spawn_file_actions_adddup2(&fa, child_end, target);
    case OutputTo::File: return file > 2 ? posix_spawn_file_actions_adddup2(&fa, file, target) : EBADF;
    case OutputTo::Null: return posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    case OutputTo::Inherit: return 0;
  }
  return EINVAL;
}

// The parent's ends of the pipes asked for, and the child's ends until the spawn.
struct Pipes {
  std::optional<std::pair<ProcessFd, ProcessFd>> in, out, err;
};

Result<Pipes> make_pipes(const SpawnOptions& o) {
  Pipes p;
  if (o.stdin_from == StdinFrom::Pipe) p.in.emplace(TOVRIN_TRY(make_pipe()));
  if (o.stdout_to == OutputTo::Pipe) p.out.emplace(TOVRIN_TRY(make_pipe()));
  if (o.stderr_to == OutputTo::Pipe) p.err.emplace(TOVRIN_TRY(make_pipe()));
  return p;
}

int set_file_actions(posix_spawn_file_actions_t& fa, const SpawnOptions& o, const Pipes& p, int report_fd) {
  int rc = p.in                               ? posix_spawn_file_actions_adddup2(&fa, p.in->first.fd, 0)
           : o.stdin_from == StdinFrom::File ? (o.stdin_fd > 2 ? posix_spawn_file_actions_adddup2(&fa, o.stdin_fd, 0)
                                                               : EBADF)
                                             : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc) return rc;
  if ((rc = route_output(fa, o.stdout_to, p.out ? p.out->second.fd : -1, o.stdout_fd, 1))) return rc;
  if ((rc = route_output(fa, o.stderr_to, p.err ? p.err->second.fd : -1, o.stderr_fd, 2))) return rc;
  // The tether's report of a failed exec goes out on descriptor 3.
  if (report_fd > kTetherReportFd && (rc = posix_spawn_file_actions_adddup2(&fa, report_fd, kTetherReportFd))) return rc;
  // Close-on-exec covers our own descriptors; this covers any a library left open.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&fa, report_fd > kTetherReportFd ? kTetherReportFd + 1 : 3))) return rc;
  if (o.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  return rc;
}

Result<pid_t> spawn_child(const std::string& path, const SpawnOptions& o, const Pipes& pipes) {
  auto [program, argv] = TOVRIN_TRY(spawn_words(path, o));
  ExecArrays arrays = TOVRIN_TRY(exec_arrays(argv, o.env));
  // A tethered child execs the program itself, after the spawn has succeeded: it
  // reports a failed exec (its errno) on a pipe that closes unread when the exec works.
  ProcessFd report_in, report_out;
  if (o.die_with_parent || o.guard_group) {
    auto ends = TOVRIN_TRY(make_pipe());
    report_in.fd = ends.first.release();
    report_out.fd = ends.second.release();
    if (report_out.fd <= kTetherReportFd) {
      const int moved = ::fcntl(report_out.fd, F_DUPFD_CLOEXEC, kTetherReportFd + 1);
      if (moved < 0) return fail_errno("making a pipe");
      ::close(std::exchange(report_out.fd, moved));
    }
  }
  SpawnSetup setup;
  int rc = set_attributes(setup.attr, o.new_session, o.same_group);
  if (!rc) rc = set_file_actions(setup.actions, o, pipes, report_out.fd);
  pid_t pid = -1;
  if (!rc) rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, arrays.argv.data(), arrays.envp.data());
  if (rc) return fail(Error::from_errno(rc));
  if (report_in.fd >= 0) {
    ::close(report_out.release());
    int code = 0;
    std::size_t got = 0;
    while (got < sizeof code) {
      const ssize_t n = ::read(report_in.fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    if (got == sizeof code && code != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return fail(Error::from_errno(code));
    }
  }
  return pid;
}

Status check_cwd(const std::optional<std::filesystem::path>& cwd) {
  if (!cwd) return {};
  struct stat st{};
  if (::stat(cwd->c_str(), &st) != 0) return fail_errno(fmt::format("the folder {}", cwd->string()));
  if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR).context(fmt::format("the folder {}", cwd->string())));
  return {};
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{0, info.si_status, info.si_code == CLD_DUMPED};
}

// Whether a process of the group is still running: a member that already died but was
// not yet reaped by its new parent (which can take a while) no longer counts.
bool group_has_running_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!(fields >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exit code {}", code);
  const char* name = sigabbrev_np(signal);
  std::string words =
      name ? fmt::format("killed by signal {} (SIG{})", signal, name) : fmt::format("killed by signal {}", signal);
  if (core_dumped) words += " (core dumped)";
  return words;
}

struct Process::Impl {
  std::string program;
  pid_t pid = -1;
  asio::posix::stream_descriptor pidfd;
  std::optional<ExitStatus> status;  // set once reaped
  std::optional<ExitStatus> ended;   // set once it ended, reaped or not
  std::unique_ptr<Pipe> in, out, err;

  Impl(const Executor& ex, std::string prog, pid_t p, int fd) : program(std::move(prog)), pid(p), pidfd(ex, fd) {}

  ~Impl() {
    if (status) return;
    // Still running (or not yet reaped): end the whole group and leave no zombie.
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

  // Reaps the child when it has ended. `keep` leaves it a zombie, so that its group
  // number stays ours to signal.
  Result<bool> poll_exit(bool keep) {
    siginfo_t info{};
    int flags = WEXITED | WNOHANG | (keep ? WNOWAIT : 0);
    int rc;
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, flags)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return fail_errno(fmt::format("waiting for {}", program));
    if (info.si_pid == 0) return false;
    ended = status_from(info);
    if (!keep) {
      status = ended;
      boost::system::error_code ignored;
      pidfd.close(ignored);
    }
    return true;
  }

  // Waits until the child has ended, reaping it unless `keep`.
  Task<Status> await_exit(bool keep) {
    for (;;) {
      if (status) co_return Status{};
      auto exited = poll_exit(keep);
      if (!exited) co_return std::unexpected(std::move(exited).error());
      if (*exited) co_return Status{};
      auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kAwaitTuple);
      if (ec == asio::error::operation_aborted) co_return std::unexpected(cancelled_error());
      if (ec) co_return fail(Error(ec.message()).context(fmt::format("waiting for {}", program)));
    }
  }

  Status signal_group(int sig) {
    if (status) return {};
    if (::kill(-pid, sig) != 0 && errno != ESRCH) return fail_errno(fmt::format("signalling {}", program));
    return {};
  }

  Task<Result<ExitStatus>> wait_unreaped() {
    Status over = co_await await_exit(true);
    if (!over) co_return std::unexpected(std::move(over).error());
    co_return status ? *status : *ended;
  }

  Task<Result<ExitStatus>> wait_reaped() {
    Status ended = co_await await_exit(false);
    if (!ended) co_return std::unexpected(std::move(ended).error());
    co_return *status;
  }

  Task<Result<ExitStatus>> stop_group(std::chrono::steady_clock::duration grace) {
    if (status) co_return *status;
    (void)signal_group(SIGTERM);
    (void)co_await with_timeout(await_exit(true), grace);
    // The leader is not reaped yet, so the group number is still ours: this reaches a
    // leader that ignored SIGTERM and every straggler of the group.
    (void)signal_group(SIGKILL);
    co_return co_await wait_reaped();
  }

  Task<Result<ExitStatus>> stop_shielded(std::chrono::steady_clock::duration grace) {
    // Runs to the end even when the calling task is being cancelled: the stop runs as a
    // task of its own with no cancellation slot, and the caller does not throw meanwhile.
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto [failure, result] = co_await asio::co_spawn(
        ex, stop_group(grace), asio::bind_cancellation_slot(asio::cancellation_slot(), kAwaitTuple));
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (failure) co_return std::unexpected(detail::error_from_exception(failure));
    co_return std::move(result);
  }
};

Result<Process> Process::spawn(const Executor& ex, const SpawnOptions& o) {
  auto context = [&](Error e) { return fail(std::move(e).context(fmt::format("starting {}", o.program))); };
  // The runner stops a child by its group: one in this process's group has none of its own.
  if (o.same_group) return context(Error::from_errno(EINVAL));
  auto path = find_program(o.program, o.env);
  if (!path) return context(std::move(path).error());
  if (auto cwd = check_cwd(o.cwd); !cwd) return context(std::move(cwd).error());
  auto pipes = make_pipes(o);
  if (!pipes) return context(std::move(pipes).error());
  auto pid = spawn_child(*path, o, *pipes);
  if (!pid) return context(std::move(pid).error());

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    auto err = fail_errno("watching it");
    ::kill(-*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return context(std::move(err).error());
  }
  auto impl = std::make_unique<Impl>(ex, o.program, *pid, pidfd);
  auto parent_end = [&](std::optional<std::pair<ProcessFd, ProcessFd>>& p, bool write) -> Result<std::unique_ptr<Pipe>> {
    if (!p) return nullptr;
    ProcessFd mine = TOVRIN_TRY(nonblocking(std::move(write ? p->second : p->first)));
    return Pipe::adopt(ex, mine.release());
  };
  auto in = parent_end(pipes->in, true);
  auto out = parent_end(pipes->out, false);
  auto err = parent_end(pipes->err, false);
  if (!in || !out || !err) return context(!in ? in.error() : !out ? out.error() : err.error());
  impl->in = std::move(*in);
  impl->out = std::move(*out);
  impl->err = std::move(*err);
  return Process(std::move(impl));
}

Result<pid_t> spawn_unwatched(const SpawnOptions& o) {
  auto context = [&](Error e) { return fail(std::move(e).context(fmt::format("starting {}", o.program))); };
  if (o.stdin_from == StdinFrom::Pipe || o.stdout_to == OutputTo::Pipe || o.stderr_to == OutputTo::Pipe ||
      (o.guard_group && o.same_group))
    return context(Error::from_errno(EINVAL));
  auto path = find_program(o.program, o.env);
  if (!path) return context(std::move(path).error());
  if (auto cwd = check_cwd(o.cwd); !cwd) return context(std::move(cwd).error());
  auto pid = spawn_child(*path, o, Pipes{});
  if (!pid) return context(std::move(pid).error());
  return *pid;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return impl_->pid; }
std::unique_ptr<Pipe> Process::take_stdin() { return std::move(impl_->in); }
std::unique_ptr<Pipe> Process::take_stdout() { return std::move(impl_->out); }
std::unique_ptr<Pipe> Process::take_stderr() { return std::move(impl_->err); }

Status Process::signal_group(int sig) { return impl_->signal_group(sig); }

Task<Result<ExitStatus>> Process::wait() { return impl_->wait_reaped(); }
Task<Result<ExitStatus>> Process::wait_unreaped() { return impl_->wait_unreaped(); }

void Process::stop_together(std::span<Process* const> children, std::chrono::steady_clock::duration grace) {
  std::vector<pollfd> running;
  for (Process* child : children) {
    if (!child || !child->impl_ || child->impl_->status) continue;
    (void)child->impl_->signal_group(SIGTERM);
    running.push_back(pollfd{child->impl_->pidfd.native_handle(), POLLIN, 0});
  }
  // A pidfd turns readable when its child ends: the wait wakes then, not on a tick.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!running.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int rc = ::poll(running.data(), running.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (rc < 0 && errno != EINTR) break;
    std::erase_if(running, [](const pollfd& p) { return p.revents != 0; });
  }
  // A group outlives its leader while a process the leader started is still in it,
  // one that may be ending on its SIGTERM: it has the rest of the time limit, looked
  // at every 20 ms, and only a group that still has a running member is killed.
  std::vector<pid_t> groups;
  for (Process* child : children)
    if (child && child->impl_ && !child->impl_->status) groups.push_back(child->impl_->pid);
  auto any_alive = [&groups] { return std::ranges::any_of(groups, process_group_alive); };
  while (std::chrono::steady_clock::now() < deadline && any_alive())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (Process* child : children)
    if (child && child->impl_ && process_group_alive(child->impl_->pid)) (void)child->impl_->signal_group(SIGKILL);
}

Task<Result<ExitStatus>> Process::stop(std::chrono::steady_clock::duration grace) {
  return impl_->stop_shielded(grace);
}

bool process_group_alive(pid_t group) { return ::kill(-group, 0) == 0 && group_has_running_member(group); }

Task<Result<ExitStatus>> stop_process_group(Process& process, std::optional<pid_t> group,
                                            std::chrono::steady_clock::duration grace) {
  if (!group) co_return std::unexpected(Error("the command has no process group to stop"));
  const auto deadline = std::chrono::steady_clock::now() + grace;
  ::kill(-*group, SIGTERM);
  (void)co_await with_timeout(process.wait_unreaped(), grace);
  const pid_t id = *group;
  auto alive = [id] { return process_group_alive(id); };
  while (std::chrono::steady_clock::now() < deadline && co_await run_blocking(alive))
    (void)co_await sleep_for(std::chrono::milliseconds(50));
  if (co_await run_blocking(alive)) ::kill(-*group, SIGKILL);
  co_return co_await process.wait();
}

}  // namespace tovrin
