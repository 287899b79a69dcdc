// Child processes: started with posix_spawn in a process group of their own, with an
// explicit environment, waited for through a pidfd on the runtime, stopped as a group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin {

/// A child's whole environment. Nothing of this process's environment reaches a child
/// unless it is copied in here (`current_environment` copies all of it).
using Environment = std::map<std::string, std::string>;

/// This process's environment as it is now.
Environment current_environment();

/// Where a child's standard input comes from (`File`: the descriptor `stdin_fd`).
enum class StdinFrom { Null, Pipe, File };
/// Where a child's standard output or standard error goes (`File`: the descriptor
/// `stdout_fd` or `stderr_fd`).
enum class OutputTo { Pipe, Null, Inherit, File };

struct SpawnOptions {
  /// A path, or a name looked up in the PATH of `env` (this process's PATH when `env`
  /// has none).
  std::string program{};
  std::vector<std::string> args{};  // after the program's name
  Environment env{};
  std::optional<std::filesystem::path> cwd{};
  StdinFrom stdin_from = StdinFrom::Null;
  int stdin_fd = -1;  // with StdinFrom::File: the caller's open file, above 2; the caller keeps it
  OutputTo stdout_to = OutputTo::Pipe;
  OutputTo stderr_to = OutputTo::Pipe;
  int stdout_fd = -1;  // with OutputTo::File: the caller's open file, above 2; the caller keeps it
  int stderr_fd = -1;
  /// The child is killed (SIGKILL) when the thread that started it ends, so started
  /// from the main thread or a runtime's thread it dies with this process however
  /// that ends, SIGKILL included (a thread that ends sooner takes the child with it).
  /// It starts through this program's own file as its tether (see base/tether.hpp);
  /// a program whose main never called `tether_check` can't start one. A failure to
  /// start the program itself then shows as the child's exit code 127, with its
  /// reason on the child's standard error.
  bool die_with_parent = false;
  /// As `die_with_parent`, and the tether stays as the child's parent and the leader
  /// of its group until the child ends (the id given is the guard's): then it kills
  /// what is left of the group, and when this process ends, the whole group. Signals
  /// sent to the guard alone go on to the child; its end is the child's, exit code or
  /// signal. For a program that starts processes of its own in its group that would
  /// outlive it (bubblewrap's sandbox, killed as it starts). Not with `same_group`.
  bool guard_group = false;
  /// A session of its own instead of only a group (the group still has the
  /// child's id): no controlling terminal, so nothing it runs can ask on one.
  bool new_session = false;
  /// Stays in this process's group instead (`spawn_unwatched` only): a program that
  /// uses the terminal this process holds in the foreground, as an editor does.
  bool same_group = false;
};

/// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code, when `signal` is 0
  int signal = 0;  // the signal that ended it, or 0
  bool core_dumped = false;  // the signal wrote a core
  bool success() const { return signal == 0 && code == 0; }
  /// "exit code 3", "killed by signal 9 (SIGKILL)", with " (core dumped)"
  /// after a signal that wrote a core.
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// Bytes read from a pipe up to a cap; what passed the cap was read and dropped.
struct Captured {
  std::string bytes{};
  bool truncated = false;
};

/// The parent's end of one pipe to a child, driven by the runtime. One task at a
/// time may use it. Closed when destroyed.
class Pipe {
 public:
  Pipe(Pipe&&) noexcept;
  Pipe& operator=(Pipe&&) noexcept;
  ~Pipe();

  /// Reads what is there (at least one byte); 0 at the end of the stream.
  /// Cancellation ends it with the error "cancelled".
  Task<Result<std::size_t>> read_some(std::span<char> into);
  /// Reads to the end of the stream, keeping at most `cap` bytes in `into` and dropping
  /// the rest, so a child that writes much never blocks. `into` must outlive the wait;
  /// what was read stays in it when the read is cancelled or fails.
  Task<Status> drain(Captured& into, std::size_t cap);
  /// Writes all of `data` (which must outlive the wait). A child that has closed its end
  /// gives the error EPIPE; this process never receives SIGPIPE for it.
  Task<Status> write_all(std::string_view data);
  /// Closes the pipe now (the child reads the end of its input).
  void close();
  bool is_open() const;

 private:
  friend class Process;
  struct Impl;
  explicit Pipe(std::unique_ptr<Impl> impl);
  // Takes ownership of `fd`, a non-blocking pipe end.
  static std::unique_ptr<Pipe> adopt(const Executor& ex, int fd);
  std::unique_ptr<Impl> impl_;
};

/// A running (or ended) child process and its process group. Movable, not copyable.
/// Destroying it while the child runs kills the whole group with SIGKILL and reaps the
/// child, blocking for that short time. Its tasks (`wait`, `stop`) need the Process to
/// outlive them and one task at a time.
class Process {
 public:
  /// Starts the child. Its I/O runs on `ex`. Errors read "starting {program}: …".
  static Result<Process> spawn(const Executor& ex, const SpawnOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;
  /// The pipes asked for in SpawnOptions, each handed out once (nullptr otherwise).
  std::unique_ptr<Pipe> take_stdin();
  std::unique_ptr<Pipe> take_stdout();
  std::unique_ptr<Pipe> take_stderr();

  /// Waits for the child to end and reaps it. Ends at once when it was reaped already.
  /// Cancellation ends it with the error "cancelled"; the child runs on.
  Task<Result<ExitStatus>> wait();
  /// Waits for the child to end and gives how it ended, leaving it unreaped, so that its
  /// group's number stays this process's: a later `stop` still reaches what is left of the
  /// group (a grandchild the child left behind), and `wait` or `stop` reaps it. Ends at
  /// once when it ended already. Cancellation ends it with the error "cancelled".
  Task<Result<ExitStatus>> wait_unreaped();
  /// Sends SIGTERM to the whole group, gives the child `grace` to end, then sends
  /// SIGKILL to the group (what is left of it, grandchildren included) and reaps the
  /// child. Not cancellable: it always ends with the child reaped. (A task cancelled
  /// before it awaits this throws at the await, as for any operation; see run_to_end
  /// for stopping from such a task.)
  Task<Result<ExitStatus>> stop(std::chrono::steady_clock::duration grace);
  /// Sends `sig` to the whole group. Does nothing once the child was reaped, because the
  /// group's number may then belong to someone else.
  Status signal_group(int sig);

  /// Stops several children at once, blocking the calling thread: SIGTERM to each one's
  /// group, then a wait on their pidfds that ends the moment the last of them has ended,
  /// or when `grace` has passed, one time limit for all; while a group still has a
  /// running member after its leader ended, the wait goes on, looking every 20 ms,
  /// within the same limit. Then SIGKILL to each group that still has one (a leader
  /// that ignored SIGTERM, or what is left of its group). The children are left
  /// unreaped until then, so their group numbers stay theirs; their destructors reap
  /// them. Ones reaped already are skipped. No task may be waiting on any of them.
  static void stop_together(std::span<Process* const> children, std::chrono::steady_clock::duration grace);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Starts a child as `Process::spawn` does (its group, its signals, `die_with_parent`),
/// for a caller that waits for it on a thread it may block and reaps it itself: no
/// runtime and none of the runner's pipes (standard input from the null device or a
/// file, output and error to the null device, inherited or to a file). Gives the
/// child's id; errors read "starting {program}: …", with the system's errno.
Result<pid_t> spawn_unwatched(const SpawnOptions& options);

struct RunLimits {
  std::size_t output_cap = 8 * 1024 * 1024;  // bytes kept of each of stdout and stderr
  std::optional<std::chrono::steady_clock::duration> timeout{};  // then stop(grace)
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(2);
  std::optional<std::filesystem::path> cwd{};
  bool new_session = false;  // as SpawnOptions::new_session
};

struct RunOutput {
  ExitStatus status{};
  Captured out{};
  Captured err{};
  bool timed_out = false;  // the time limit ran out and the child was stopped
};

/// Runs `program` to its end: writes `stdin_text` to its standard input (or gives it
/// /dev/null), captures standard output and standard error (up to the cap each),
/// and waits for it. Over the time limit the child's group is stopped and the result
/// has `timed_out` set with what was captured so far. Runs on the caller's executor.
Task<Result<RunOutput>> run_to_end(std::string program, std::vector<std::string> args, Environment env,
                                   std::optional<std::string> stdin_text, RunLimits limits = {});

/// True when some process of the group is left and running (signal 0 reaches it, and a
/// member that is not a zombie waiting to be reaped is found). Reads /proc. Blocking.
bool process_group_alive(pid_t group);

/// Stops a child and everything in its group: SIGTERM to the group, up to `grace` from
/// it for the child to end and then for the rest of the group (looked at every 50 ms,
/// on the blocking pool), SIGKILL only to a group still there at the end; the child is
/// reaped last, so the group's number stays its own until then. Without a group id
/// nothing is signalled and an error is given (dropping the Process then kills it).
Task<Result<ExitStatus>> stop_process_group(Process& process, std::optional<pid_t> group,
                                            std::chrono::steady_clock::duration grace = std::chrono::seconds(3));

}  // namespace tovrin
