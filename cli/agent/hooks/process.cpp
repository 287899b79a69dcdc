// One hook command as a child: its input file, its environment, its output
// read side by side with its exit, and the time limit and the stop around them.
#include "cli/agent/hooks/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/run/command.hpp"

namespace tovrin::agent::hooks {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 16'384;
constexpr std::size_t kCutBytes = 4'000;

std::atomic<std::uint64_t> g_input_files{0};

// The system's own words for the error that kept the child from starting.
std::string start_failure_words(const Error& error) {
  if (int e = error.os_errno()) return std::strerror(e);
  return error.text();
}

// What the child's output streams gave, shared by the readers across restarts.
struct Streams {
  std::size_t out_cap = kHookOutputCap, err_cap = kHookOutputCap;
  std::string out, err;
  CappedReadState out_read, err_read;
  bool ended() const { return out_read.ended && err_read.ended; }
};

// One stream's reader that a race may cancel: what it has seen stays in `state`,
// so a later reader goes on where this one stopped.
Task<void> capped_pipe_read(Pipe* pipe, std::string& buffer, CappedReadState& state, std::size_t cap) {
  if (state.ended) co_return;
  if (!pipe) {
    state.ended = true;
    co_return;
  }
  (void)co_await read_capped_output(*pipe, buffer, cap, &state);
}

// Both streams side by side until one ends, then the other to its end. (A
// reader stopped halfway goes on where it was: its pipe keeps what is unread.)
Task<void> child_outputs_read(Pipe* out, Pipe* err, Streams& s) {
  std::vector<Task<void>> readers;
  readers.push_back(capped_pipe_read(out, s.out, s.out_read, s.out_cap));
  readers.push_back(capped_pipe_read(err, s.err, s.err_read, s.err_cap));
  co_await first_to_end(std::move(readers));
  co_await capped_pipe_read(out, s.out, s.out_read, s.out_cap);
  co_await capped_pipe_read(err, s.err, s.err_read, s.err_cap);
}

// The shell is left unreaped, so that its group's number stays the run's: the
// time limit or the stop that comes during the grace still kills what is left
// of the group. The run reaps it when it ends by itself.
Task<void> wait_exit(Process& process, std::optional<Result<ExitStatus>>& status) {
  Result<ExitStatus> ended = co_await process.wait_unreaped();
  if (!ended && ended.error().os_errno() == ECANCELED) co_return;
  status = std::move(ended);
}

Task<void> sleep_quietly(Clock::duration d) { (void)co_await sleep_for(d); }
Task<void> until_stop(StopSignal stop) { (void)co_await stop.wait(); }

// The shell's exit and the end of both streams, whichever comes first; after
// the exit, the streams get the grace and no more.
Task<void> exit_and_output(Process& process, Pipe* out, Pipe* err, Streams& s,
                           std::optional<Result<ExitStatus>>& status, bool& grace_ran_out) {
  std::vector<Task<void>> first;
  first.push_back(wait_exit(process, status));
  first.push_back(child_outputs_read(out, err, s));
  std::size_t which = co_await first_to_end(std::move(first));
  if (which == 1 || s.ended()) {
    if (!status) co_await wait_exit(process, status);
    co_return;
  }
  std::vector<Task<void>> grace;
  grace.push_back(child_outputs_read(out, err, s));
  grace.push_back(sleep_quietly(kHookStreamGrace));
  co_await first_to_end(std::move(grace));
  grace_ran_out = !s.ended();
}

// Writes the text into the pipe, then closes it; a write error is let go.
Task<void> stdin_text_write(Pipe* in, std::string_view text) {
  if (!in) co_return;
  (void)co_await in->write_all(text);
  in->close();
}

// The input writer of a run whose input goes through a pipe: a task of its own
// that owns the pipe and lives until the input is written or a write fails,
// whenever the run ends (a hook's background child may read it after the
// shell has exited). Nobody waits for it.
Task<void> hook_input_writer(std::unique_ptr<Pipe> in, std::string input) {
  co_await stdin_text_write(in.get(), input);
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() { return std::exchange(fd_, -1); }

Result<OwnedFd> make_hook_temp_file(std::string_view content) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path folder = tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
  const std::uint64_t n = g_input_files.fetch_add(1);
  std::filesystem::path path = folder / fmt::format("tovrin-hook-{}-{}", ::getpid(), n);
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail_errno(fmt::format("making {}", path.string()));
  OwnedFd fd(raw);
  ::unlink(path.c_str());
  // Above the standard streams, so the child's dup2 always makes a fresh copy.
  if (fd.get() <= 2) {
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail_errno("moving the hook's input file");
    fd = OwnedFd(moved);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd.get(), content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail_errno("writing the hook's input");
    done += static_cast<std::size_t>(w);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail_errno("rewinding the hook's input");
  return fd;
}

Task<bool> read_capped_output(Pipe& pipe, std::string& buffer, std::size_t cap, CappedReadState* state) {
  CappedReadState own;
  // Kept as it goes: a read that a race cancels ends this without a return.
  CappedReadState& seen = state ? *state : own;
  std::vector<char> piece(kReadPiece);
  for (;;) {
    Result<std::size_t> n = co_await pipe.read_some(piece);
    if (!n) {
      // Cancelled, the stream hasn't ended: a later read goes on from here.
      if (n.error().os_errno() != ECANCELED) seen.ended = true;
      co_return seen.cut;
    }
    if (*n == 0) {
      seen.ended = true;
      co_return seen.cut;
    }
    // The stream is read to its end past the cap, so a child that prints much
    // is never held up on a full pipe.
    std::size_t room = buffer.size() < cap ? cap - buffer.size() : 0;
    buffer.append(piece.data(), std::min(room, *n));
    if (*n > room) seen.cut = true;
  }
}

std::string trim_and_cut_4000(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() <= kCutBytes) return std::string(t);
  std::size_t end = kCutBytes;
  while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
  return std::string(t.substr(0, end)) + " \u2026";
}

std::string time_limit_text(std::chrono::nanoseconds limit) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto fraction = limit - whole;
  if (fraction <= std::chrono::nanoseconds(999'999)) return fmt::format("{} s", whole.count());
  return fmt::format("{:.1f} s", std::chrono::duration<double>(limit).count());
}

Environment hook_environment(const Environment& from, const std::filesystem::path& project_folder) {
  Environment env;
  for (const auto& [name, value] : from)
    if (!name.starts_with("TOVRIN")) env.emplace(name, value);
  env["TOVRIN_PROJECT_DIR"] = project_folder.string();
  env["CLAUDE_PROJECT_DIR"] = project_folder.string();
  return env;
}

Task<CappedRun> run_bash_capped(CappedRunSpec spec) {
  const Clock::time_point start = Clock::now();
  CappedRun run;
  if (spec.stop.stopped()) {
    run.stopped = true;
    co_return run;
  }
  auto ex = co_await asio::this_coro::executor;
  Result<OwnedFd> file = co_await run_blocking([&spec] { return make_hook_temp_file(spec.input); });
  SpawnOptions options{.program = "/bin/bash",
                       .args = {"-c", spec.command},
                       .env = std::move(spec.env),
                       .cwd = spec.folder,
                       .stdin_from = file ? StdinFrom::File : StdinFrom::Pipe,
                       .stdin_fd = file ? file->get() : -1,
                       .stdout_to = OutputTo::Pipe,
                       .stderr_to = OutputTo::Pipe,
                       // A tovrin that is killed or crashes takes the shell with it:
                       // a hook may run for ten minutes, and nothing would stop it then.
                       .die_with_parent = true};
  Result<Process> process = Process::spawn(ex, options);
  if (!process) {
    run.start_failure = start_failure_words(process.error());
    co_return run;
  }
  std::unique_ptr<Pipe> in = process->take_stdin(), out = process->take_stdout(), err = process->take_stderr();
  if (in) asio::co_spawn(ex, hook_input_writer(std::move(in), spec.input), asio::detached);
  Streams streams;
  streams.out_cap = spec.out_cap;
  streams.err_cap = spec.err_cap;
  std::optional<Result<ExitStatus>> status;
  bool grace_ran_out = false;
  // A limit past what the clock holds is no limit.
  const Clock::duration limit = spec.time_limit > std::chrono::hours(24 * 365)
                                    ? Clock::duration(std::chrono::hours(24 * 365))
                                    : Clock::duration(spec.time_limit);
  std::vector<Task<void>> branches;
  branches.push_back(exit_and_output(*process, out.get(), err.get(), streams, status, grace_ran_out));
  branches.push_back(sleep_quietly(limit));
  branches.push_back(until_stop(spec.stop));
  const std::size_t first = co_await first_to_end(std::move(branches));
  if (first == 1 || first == 2) {
    (void)process->signal_group(SIGKILL);
    run.timed_out = first == 1;
    run.stopped = first == 2;
    // What was read by then may already have passed the cap.
    run.out_cut = streams.out_read.cut;
    run.elapsed = Clock::now() - start;
    co_return run;  // the Process reaps the shell as it goes
  }
  // A child the shell left behind holding its outputs lives on.
  (void)co_await process->wait();
  if (status && *status) {
    if ((*status)->signal == 0) run.exit_code = (*status)->code;
    else run.signal = (*status)->signal;
  }
  run.out_cut = streams.out_read.cut;
  run.grace_ran_out = grace_ran_out;
  run.out = std::move(streams.out);
  run.err = std::move(streams.err);
  run.elapsed = Clock::now() - start;
  co_return run;
}

Task<HookRun> run_hook_process(std::string command, std::filesystem::path project_folder, std::string input,
                               std::chrono::nanoseconds time_limit, StopSignal stop) {
  CappedRunSpec spec{.command = std::move(command),
                     .folder = project_folder,
                     .env = hook_environment(current_environment(), project_folder),
                     .input = std::move(input),
                     .time_limit = time_limit,
                     .stop = std::move(stop)};
  CappedRun ran = co_await run_bash_capped(std::move(spec));
  HookRun run;
  run.exit_code = ran.exit_code;
  run.timed_out = ran.timed_out;
  run.stopped = ran.stopped;
  run.elapsed = ran.elapsed;
  if (ran.start_failure) {
    run.stderr_text = "it couldn't start: " + *ran.start_failure;
    co_return run;
  }
  if (ran.timed_out || ran.stopped) co_return run;
  // A hook whose outputs were abandoned after the grace isn't said to be cut.
  run.stdout_cut = ran.out_cut && !ran.grace_ran_out;
  run.stdout_text = to_valid_utf8(ran.out);
  run.stderr_text = trim_and_cut_4000(to_valid_utf8(ran.err));
  co_return run;
}

}  // namespace tovrin::agent::hooks
