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

Task<void> stop_on_ctrl_c(Watch<bool> stop, std::optional<Watch<bool>> listening) {
  std::vector<int> signals(1, SIGINT);
  Result<int> got = co_await first_signal(std::move(signals), std::move(listening));
  if (got) stop.set(true);
}

Task<Status> shutdown_on_signal(std::optional<Watch<bool>> listening) {
  std::vector<int> signals;
  signals.push_back(SIGTERM);
  signals.push_back(SIGINT);
  Result<int> got = co_await first_signal(std::move(signals), std::move(listening));
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return Status{};
}

}  // namespace tovrin::app
