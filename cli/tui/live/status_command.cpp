// One run of the status-line command: its input file, its output readers, its
// time limit, and the end of its whole process group.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/tui/outside/child_run.hpp"
#include "cli/tui/live/status_line.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::tui {

namespace {

constexpr std::size_t kStatusOutputCap = 8192;
constexpr std::chrono::milliseconds kReaderWait{200};
std::atomic<std::uint64_t> g_status_run_counter{0};

// Reads a pipe to its end, keeping the first 8,192 bytes; closes it.
void pipe_reader_thread(int fd, std::shared_ptr<std::promise<std::string>> bytes) {
  std::string kept;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kStatusOutputCap - std::min(kept.size(), kStatusOutputCap);
    kept.append(piece, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  bytes->set_value(std::move(kept));
}

// Starts a detached thread; false when the system gives none.
template <class Body>
bool status_thread_start(Body body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A reader of one of the command's pipes. Without a thread of its own the
// pipe is closed at once (the command's writes then fail instead of filling
// it) and the stream gives nothing.
std::future<std::string> status_reader_start(int fd) {
  auto bytes = std::make_shared<std::promise<std::string>>();
  std::future<std::string> taken = bytes->get_future();
  if (!status_thread_start([fd, bytes] { pipe_reader_thread(fd, bytes); })) {
    ::close(fd);
    bytes->set_value({});
  }
  return taken;
}

// The input as an unlinked private file, or -1.
int status_input_file(const std::string& input) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string path =
      fmt::format("{}/tovrin-status-{}-{}", folder, ::getpid(), g_status_run_counter.fetch_add(1));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (!fd_write_all(fd, input) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string status_take(std::future<std::string>& f) {
  if (f.wait_for(kReaderWait) != std::future_status::ready) return {};
  return f.get();
}

}  // namespace

RunOutcome shell_command_run(const std::string& command, const std::string& folder, const std::string& input,
                             std::chrono::milliseconds limit, const std::shared_ptr<ChildSlot>& slot) {
  RunOutcome out;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int stdin_fd = status_input_file(input);
  const bool through_pipe = stdin_fd < 0;
  // A pipe that can't be made (for the input when the file couldn't be, or for
  // the output) means the command can't be started: the system says why.
  const bool piped = (!through_pipe || ::pipe2(in_pipe, O_CLOEXEC) == 0) && ::pipe2(out_pipe, O_CLOEXEC) == 0 &&
                     ::pipe2(err_pipe, O_CLOEXEC) == 0;
  if (!piped) {
    const int why = errno;
    for (int fd : {stdin_fd, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    out.error_line = "it couldn't start: " + Error::from_errno(why).text();
    return out;
  }
  if (through_pipe) stdin_fd = in_pipe[0];
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", command};
  if (!folder.empty()) spec.cwd = folder;
  spec.stdin_fd = stdin_fd;
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = err_pipe[1];
  spec.new_group = true;
  Result<pid_t> started = child_spawn(spec);
  if (stdin_fd >= 0) ::close(stdin_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!started) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    out.error_line = "it couldn't start: " + started.error().text();
    return out;
  }
  const pid_t pid = *started;
  {
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->pid = pid;
  }
  // Without a thread to write the input, the pipe is closed: the command
  // reads an empty input and the run still ends with its outcome.
  if (through_pipe && in_pipe[1] >= 0 && !status_thread_start([fd = in_pipe[1], input] {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);  // this thread only: EPIPE, never SIGPIPE
        (void)fd_write_all(fd, input);
        ::close(fd);
      }))
    ::close(in_pipe[1]);
  std::future<std::string> out_bytes = status_reader_start(out_pipe[0]);
  std::future<std::string> err_bytes = status_reader_start(err_pipe[0]);

  const auto start = std::chrono::steady_clock::now();
  bool lost = false;  // the shell can't be asked about any more: its number is not ours to signal
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      out.exited = info.si_code == CLD_EXITED;
      out.code = static_cast<std::uint8_t>(out.exited ? info.si_status : 0);
      break;
    }
    if (r != 0 && errno == EINTR) continue;
    if (r != 0) {  // asking failed: no exit code
      lost = errno == ECHILD;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The shell is not reaped yet, so its number still names its group: whatever
  // it left running goes with it. Only then is the shell reaped.
  {
    std::lock_guard<std::mutex> guard(slot->lock);
    if (!lost) ::kill(-pid, SIGKILL);
    slot->pid = 0;
  }
  int status = 0;
  while (!lost && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  const std::string out_text = status_take(out_bytes);
  out.error_line = status_line_text_clean(status_take(err_bytes), 120);
  if (!out.timed_out) out.stdout_bytes = out_text;
  return out;
}

}  // namespace tovrin::tui
