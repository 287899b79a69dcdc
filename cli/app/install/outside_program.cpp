// Outside programs under a time limit, stopped with their process group on
// Ctrl+C or SIGTERM.
#include "cli/app/install/outside_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrin::install {
namespace {

namespace asio = boost::asio;

// Ends when Ctrl+C or SIGTERM arrives. Listening only while an outside program
// runs leaves the default actions in place the rest of the time. When the
// signals can't be listened for it never ends, and the time limit still holds.
Task<void> outside_stop_signal() {
  asio::signal_set set(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  set.add(SIGINT, ec);
  if (!ec) set.add(SIGTERM, ec);
  if (ec) {
    for (;;) (void)co_await sleep_for(std::chrono::hours(24));
  }
  (void)co_await set.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits for the child (its three streams this process's own), then stops it
// with its group when the wait lost the race or passed its limit.
Task<Result<OutsideEnd>> run_inheriting(OutsideRun run) {
  // Standard input is handed on as a copy above 2 (closed once the child has
  // its own); with none open here the child reads an empty one.
  const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  SpawnOptions options{.program = run.program,
                       .args = run.args,
                       .env = current_environment(),
                       .stdin_from = input >= 0 ? StdinFrom::File : StdinFrom::Null,
                       .stdin_fd = input,
                       .stdout_to = OutputTo::Inherit,
                       .stderr_to = OutputTo::Inherit};
  auto spawned = Process::spawn(co_await asio::this_coro::executor, options);
  if (input >= 0) ::close(input);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  Process& child = *spawned;
  Result<ExitStatus> ended = co_await with_timeout(child.wait(), run.limit);
  if (!ended) {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await child.stop(std::chrono::seconds(2));
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return std::unexpected(std::move(ended).error());
  }
  co_return OutsideEnd{*ended, {}, {}};
}

Task<Result<OutsideEnd>> run_capturing(OutsideRun run) {
  RunLimits limits;
  limits.output_cap = 1 << 20;
  limits.timeout = run.limit;
  Environment env = current_environment();
  auto ran = co_await run_to_end(run.program, run.args, std::move(env), std::nullopt, limits);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  if (ran->timed_out) co_return std::unexpected(timeout_error(run.limit));
  co_return OutsideEnd{ran->status, std::move(ran->out.bytes), std::move(ran->err.bytes)};
}

}  // namespace

Task<Result<OutsideEnd>> run_outside(OutsideRun run) {
  Task<Result<OutsideEnd>> body = run.capture ? run_capturing(std::move(run)) : run_inheriting(std::move(run));
  Task<void> alarm = outside_stop_signal();
  co_return co_await race_with(std::move(body), std::move(alarm), stopped_error());
}

}  // namespace tovrin::install
