// Signals reach their tasks: SIGTERM, Ctrl+C and SIGHUP each request the stop,
// a second signal is taken in rather than ending the process, and the stop
// listener ends when its command is over.
#include "cli/app/runner/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace tovrin::app {
namespace {

// Raises `signal` once the watched task listens.
Task<void> raise_when_listening(Watch<bool> listening, int signal) {
  co_await listening.wait_until([](bool on) { return on; });
  ::raise(signal);
}

// Listens; `signal` is raised twice, the stop seen, then the command is over.
Task<Status> each_signal_requests_the_stop(int signal) {
  StopSignal stop, over;
  Watch<bool> listening{false};
  Status result = fail("not run");
  bool stopped_before_over = false;
  std::vector<Task<void>> tasks;
  tasks.push_back([](Status& out, StopSignal s, StopSignal o, Watch<bool> l) -> Task<void> {
    out = co_await shutdown_on_signal(s, o, l);
  }(result, stop, over, listening));
  tasks.push_back([](Watch<bool> l, int sig, StopSignal s, StopSignal o, bool& seen) -> Task<void> {
    co_await raise_when_listening(l, sig);
    (void)co_await s.wait();
    // The process still stands: a second one is taken in as well.
    ::raise(sig);
    seen = s.stopped();
    o.request();
  }(listening, signal, stop, over, stopped_before_over));
  co_await join_all(std::move(tasks));
  if (!result) co_return result;
  if (!stopped_before_over) co_return fail("the stop was not requested");
  co_return Status{};
}

TEST(Signals, TermCtrlCAndHangUpEachStopTheCommand) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Status r = (*runtime)->block_on(each_signal_requests_the_stop(signal));
    EXPECT_TRUE(r) << signal << ": " << r.error().text();
  }
}

TEST(Signals, TheListenerEndsWhenTheCommandIsOverWithoutASignal) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  auto body = []() -> Task<Status> {
    StopSignal stop, over;
    Watch<bool> listening{false};
    Status result = fail("not run");
    std::vector<Task<void>> tasks;
    tasks.push_back([](Status& out, StopSignal s, StopSignal o, Watch<bool> l) -> Task<void> {
      out = co_await shutdown_on_signal(s, o, l);
    }(result, stop, over, listening));
    tasks.push_back([](Watch<bool> l, StopSignal o) -> Task<void> {
      co_await l.wait_until([](bool on) { return on; });
      o.request();
    }(listening, over));
    co_await join_all(std::move(tasks));
    if (!result) co_return result;
    if (stop.stopped()) co_return fail("the stop was requested without a signal");
    co_return Status{};
  };
  Status r = (*runtime)->block_on(body());
  EXPECT_TRUE(r) << r.error().text();
}

}  // namespace
}  // namespace tovrin::app
