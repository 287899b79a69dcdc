// Pipes to children, and running a program to its end with its output captured.
#include "base/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace asio = boost::asio;

namespace tovrin {
namespace {

constexpr auto kProcessIoAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

// write(2) that turns a closed reader into EPIPE only. SIGPIPE for a pipe write goes to
// the writing thread, so blocking it there and taking it back off the thread's pending
// set keeps it from ending the process, whatever the process's own disposition.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t written = ::write(fd, data, size);
  int err = errno;
  if (written < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return written;
}

Error process_io_io_error(const boost::system::error_code& ec, const char* doing) {
  if (ec == asio::error::operation_aborted) return cancelled_error();
  return Error(Cause{ec.message(), std::nullopt, ec.category() == boost::system::system_category() ? ec.value() : 0})
      .context(doing);
}

}  // namespace

struct Pipe::Impl {
  asio::posix::stream_descriptor fd;
  Impl(const Executor& ex, int native) : fd(ex, native) {}
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

std::unique_ptr<Pipe> Pipe::adopt(const Executor& ex, int fd) {
  return std::unique_ptr<Pipe>(new Pipe(std::make_unique<Impl>(ex, fd)));
}

bool Pipe::is_open() const { return impl_ && impl_->fd.is_open(); }

void Pipe::close() {
  boost::system::error_code ignored;
  if (impl_) impl_->fd.close(ignored);
}

Task<Result<std::size_t>> Pipe::read_some(std::span<char> into) {
  auto* impl = impl_.get();
  auto [ec, n] = co_await impl->fd.async_read_some(asio::buffer(into.data(), into.size()), kProcessIoAwaitTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(process_io_io_error(ec, "reading from a program"));
  co_return n;
}

Task<Status> Pipe::drain(Captured& into, std::size_t cap) {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto got = co_await read_some(chunk);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) co_return Status{};
    std::size_t room = cap - std::min(cap, into.bytes.size());
    into.bytes.append(chunk.data(), std::min(room, *got));
    if (*got > room) into.truncated = true;
  }
}

Task<Status> Pipe::write_all(std::string_view data) {
  auto* impl = impl_.get();
  while (!data.empty()) {
    ssize_t n = write_without_sigpipe(impl->fd.native_handle(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) co_return fail(Error::from_errno(err).context("writing to a program"));
    auto [ec] = co_await impl->fd.async_wait(asio::posix::stream_descriptor::wait_write, kProcessIoAwaitTuple);
    if (ec) co_return std::unexpected(process_io_io_error(ec, "writing to a program"));
  }
  co_return Status{};
}

namespace {

// What run_to_end's three streams ended with.
struct Exchange {
  std::unique_ptr<Pipe> in, out, err;
  Status out_read, err_read;
};

Task<void> feed(Pipe* in, std::string_view text) {
  // A child that stops reading early closes its end; that is its choice, not a failure.
  (void)co_await in->write_all(text);
  in->close();
}

Task<void> collect(Pipe* from, Captured* into, std::size_t cap, Status* result) {
  *result = co_await from->drain(*into, cap);
}

Task<Result<ExitStatus>> talk(Exchange& x, const std::optional<std::string>& stdin_text, RunOutput& out,
                              std::size_t cap, Process& proc) {
  std::vector<Task<void>> streams;
  if (x.in) streams.push_back(feed(x.in.get(), *stdin_text));
  streams.push_back(collect(x.out.get(), &out.out, cap, &x.out_read));
  streams.push_back(collect(x.err.get(), &out.err, cap, &x.err_read));
  co_await join_all(std::move(streams));
  if (!x.out_read) co_return std::unexpected(x.out_read.error());
  if (!x.err_read) co_return std::unexpected(x.err_read.error());
  co_return co_await proc.wait();
}

}  // namespace

Task<Result<RunOutput>> run_to_end(std::string program, std::vector<std::string> args, Environment env,
                                   std::optional<std::string> stdin_text, RunLimits limits) {
  SpawnOptions options{.program = program,
                       .args = std::move(args),
                       .env = std::move(env),
                       .cwd = limits.cwd,
                       .stdin_from = stdin_text ? StdinFrom::Pipe : StdinFrom::Null,
                       .new_session = limits.new_session};
  auto spawned = Process::spawn(co_await asio::this_coro::executor, options);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  Process& proc = *spawned;
  Exchange x{proc.take_stdin(), proc.take_stdout(), proc.take_stderr(), {}, {}};
  RunOutput out;
  // Plain statements, not `?:`: g++ 12 miscompiles co_await inside a conditional.
  Result<ExitStatus> ended = fail("not run");
  if (limits.timeout) {
    ended = co_await with_timeout(talk(x, stdin_text, out, limits.output_cap, proc), *limits.timeout);
  } else {
    ended = co_await talk(x, stdin_text, out, limits.output_cap, proc);
  }
  if (!ended) {
    bool timed_out = limits.timeout && ended.error().os_errno() == ETIMEDOUT;
    // When this task itself was cancelled, awaiting would throw before the stop began;
    // the child is stopped and the outcome returned as a value all the same.
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto stopped = co_await proc.stop(limits.stop_grace);
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (!timed_out) co_return std::unexpected(std::move(ended).error().context(fmt::format("running {}", program)));
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
    out.timed_out = true;
    ended = std::move(stopped);
  }
  out.status = *ended;
  co_return out;
}

}  // namespace tovrin
