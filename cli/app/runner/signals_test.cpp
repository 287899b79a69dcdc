// Signals reach their tasks: Ctrl+C sets the stop flag once and wakes every
// waiter; SIGTERM and Ctrl+C both end the shutdown trigger.
#include "cli/app/runner/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrin::app {
namespace {

namespace asio = boost::asio;

// Raises `signal` once the watched task listens.
Task<void> raise_when_listening(Watch<bool> listening, int signal) {
  co_await listening.wait_until([](bool on) { return on; });
  ::raise(signal);
}

Task<Status> ctrl_c_sets_the_flag() {
  Watch<bool> stop{false}, listening{false};
  const auto before = stop.version();
  auto waiter = [](Watch<bool> s) -> Task<bool> {
    auto v = co_await s.wait_until([](bool on) { return on; });
    co_return v && *v;
  };
  std::vector<Task<void>> tasks;
  bool first = false, second = false;
  tasks.push_back([](Watch<bool> s, bool& out, auto w) -> Task<void> { out = co_await w(s); }(stop, first, waiter));
  tasks.push_back([](Watch<bool> s, bool& out, auto w) -> Task<void> { out = co_await w(s); }(stop, second, waiter));
  tasks.push_back(stop_on_ctrl_c(stop, listening));
  tasks.push_back(raise_when_listening(listening, SIGINT));
  co_await join_all(std::move(tasks));
  if (!first || !second || !stop.get()) co_return fail("a waiter did not see the stop");
  if (stop.version() != before + 1) co_return fail("the flag was set more than once");
  co_return Status{};
}

Task<Status> each_signal_ends_the_shutdown_trigger(int signal) {
  Watch<bool> listening{false};
  Status result = fail("not run");
  std::vector<Task<void>> tasks;
  tasks.push_back([](Status& out, Watch<bool> l) -> Task<void> { out = co_await shutdown_on_signal(l); }(result, listening));
  tasks.push_back(raise_when_listening(listening, signal));
  co_await join_all(std::move(tasks));
  co_return result;
}

TEST(Signals, CtrlCSetsTheStopFlagOnceAndWakesEveryWaiter) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  Status r = (*runtime)->block_on(ctrl_c_sets_the_flag());
  EXPECT_TRUE(r) << r.error().text();
}

TEST(Signals, TermAndCtrlCStartTheShutdown) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  for (int signal : {SIGTERM, SIGINT}) {
    Status r = (*runtime)->block_on(each_signal_ends_the_shutdown_trigger(signal));
    EXPECT_TRUE(r) << signal << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace tovrin::app
