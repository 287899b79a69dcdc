// Waiting for signals on the runtime with Asio's signal_set.
#include "cli/app/runner/signals.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrin::app {

namespace asio = boost::asio;

Task<Result<int>> first_signal(std::vector<int> signals, std::optional<Watch<bool>> listening) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int signal : signals) {
    boost::system::error_code ec;
    set.add(signal, ec);
    if (ec) co_return fail(Error::from_errno(ec.value()).context("a signal handler"));
  }
  if (listening) listening->set(true);
  auto [ec, number] = co_await set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_errno(ec.value()).context("a signal handler"));
  co_return number;
}

namespace {

Task<void> shutdown_over_wait(StopSignal over) { (void)co_await over.wait(); }

}  // namespace

Task<Status> shutdown_on_signal(StopSignal stop, StopSignal over, Watch<bool> listening) {
  asio::signal_set set(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  set.add(SIGTERM, ec);
  if (ec) co_return fail(Error::from_errno(ec.value()).context("a signal handler"));
  for (int number : {SIGINT, SIGHUP}) {
    boost::system::error_code ignored;
    set.add(number, ignored);
  }
  listening.set(true);
  auto taking = [&]() -> Task<void> {
    for (;;) {
      auto [failed, number] = co_await set.async_wait(asio::as_tuple(asio::use_awaitable));
      if (failed) co_return;
      stop.request();
    }
  };
  Task<void> take = taking();
  Task<void> end = shutdown_over_wait(over);
  (void)co_await detail::first_of(std::move(take), std::move(end));
  co_return Status{};
}

}  // namespace tovrin::app
