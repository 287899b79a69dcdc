#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tovrin {
namespace {

using namespace std::chrono_literals;

// Far longer than any test runs: a task waiting this long waits "forever".
constexpr auto kForever = std::chrono::hours(24);

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    rt = std::move(*made);
  }
  std::unique_ptr<Runtime> rt;
};

// Sets a flag when the frame that holds it is destroyed.
struct Gone {
  std::atomic<bool>* flag;
  ~Gone() { flag->store(true); }
};

Task<Result<int>> wait_forever(std::atomic<bool>* gone, std::latch* running = nullptr) {
  Gone g{gone};
  if (running) running->count_down();
  TOVRIN_CO_TRY_STATUS(co_await sleep_for(kForever));
  co_return 1;
}

TEST_F(RuntimeTest, HasSeveralThreadsAndBlocksOnValues) {
  EXPECT_GE(rt->io_threads(), 2u);
  auto value = rt->block_on([]() -> Task<Result<int>> { co_return 42; }());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  Status failed = rt->block_on([]() -> Task<Status> { co_return fail("no luck"); }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no luck");
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RuntimeThreads, StartWhenATaskFirstWaits) {
  const std::size_t before = threads_of_this_process();
  auto made = Runtime::create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Runtime& runtime = **made;
  // A task that never waits runs on the caller's thread, as an I/O thread would run it.
  auto quick = runtime.block_on([]() -> Task<Result<std::pair<bool, int>>> {
    co_return std::pair{Runtime::on_io_thread(), 5};
  }());
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->first);
  EXPECT_EQ(quick->second, 5);
  EXPECT_FALSE(Runtime::on_io_thread());
  EXPECT_EQ(threads_of_this_process(), before);
  // One that waits hands over to the threads and still ends. It waits for a
  // timer that only the watcher below ends, once the threads are there (or it
  // gives up; the count has the watcher in it): a short timer can run out
  // before the first poll and end the task on this thread, as it should.
  std::promise<boost::asio::steady_timer*> made_timer;
  std::thread watcher([&, timer_made = made_timer.get_future()]() mutable {
    boost::asio::steady_timer* timer = timer_made.get();
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         threads_of_this_process() < before + 1 + runtime.io_threads() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  auto waited = runtime.block_on([](std::promise<boost::asio::steady_timer*>* made) -> Task<Result<int>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    made->set_value(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return 6;
  }(&made_timer));
  watcher.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  EXPECT_EQ(*waited, 6);
  EXPECT_GE(threads_of_this_process(), before + runtime.io_threads());
  runtime.shutdown();
  EXPECT_EQ(threads_of_this_process(), before);
}

TEST(RuntimeThreads, WorkATaskLeavesBehindRunsAfterIt) {
  auto made = Runtime::create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::promise<int> done;
  auto result = done.get_future();
  // The task spawns a waiting task and ends without waiting itself.
  auto spawned = (*made)->block_on([](std::promise<int>* out) -> Task<Result<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, [out]() -> Task<void> {
      (void)co_await sleep_for(1ms);
      out->set_value(8);
    }, boost::asio::detached);
    co_return true;
  }(&done));
  ASSERT_TRUE(spawned.has_value());
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), 8);
}

TEST(RuntimeThreads, WorkGivenToTheExecutorRunsWithoutABlockOn) {
  auto made = Runtime::create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::promise<int> done;
  auto result = done.get_future();
  boost::asio::co_spawn((*made)->executor(), [&done]() -> Task<void> {
    (void)co_await sleep_for(1ms);
    done.set_value(9);
  }, boost::asio::detached);
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), 9);
}

TEST_F(RuntimeTest, ExceptionEscapingTaskBecomesError) {
  Status r = rt->block_on([]() -> Task<Status> {
    throw std::runtime_error("boom");
    co_return Status{};
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "an unexpected failure: boom");
}

TEST_F(RuntimeTest, BlockOnFromRuntimeThreadIsRefused) {
  Runtime* raw = rt.get();
  auto r = rt->block_on([](Runtime* inner) -> Task<Status> {
    co_return inner->block_on([]() -> Task<Status> { co_return Status{}; }());
  }(raw));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "block_on was called on one of the runtime's own threads");
}

TEST_F(RuntimeTest, ManyThreadsBlockAtOnce) {
  // Each caller's task waits until every caller has arrived: it ends only when the
  // runtime runs all of them at once.
  constexpr int kCallers = 8;
  Watch<int> arrived(0);
  std::vector<std::thread> callers;
  std::vector<int> seen(kCallers, -1);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto r = rt->block_on(with_timeout([](Watch<int> w, int n) -> Task<Result<int>> {
        w.update([](int& v) { ++v; });
        auto all = co_await w.wait_until([](int v) { return v == kCallers; });
        if (!all) co_return std::unexpected(all.error());
        co_return n;
      }(arrived, i), 60s));
      seen[i] = r.value_or(-2);
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(RuntimeTest, BlockingWorkRunsOffTheIoThreads) {
  auto r = rt->block_on([]() -> Task<Result<std::pair<bool, bool>>> {
    bool inside = co_await run_blocking([] { return Runtime::on_io_thread(); });
    co_return std::pair{inside, Runtime::on_io_thread()};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first) << "the job ran on an I/O thread";
  EXPECT_TRUE(r->second) << "the task did not come back to an I/O thread";
}

TEST_F(RuntimeTest, BlockingWorkExceptionReachesTheCaller) {
  Status r = rt->block_on([]() -> Task<Status> {
    co_await run_blocking([] { throw std::runtime_error("disk on fire"); });
    co_return Status{};
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "an unexpected failure: disk on fire");
}

TEST_F(RuntimeTest, TimeoutCancelsTheLoserBeforeReturning) {
  std::atomic<bool> gone{false};
  auto r = rt->block_on([](std::atomic<bool>* g) -> Task<Result<bool>> {
    auto raced = co_await with_timeout(wait_forever(g), 50ms);
    if (raced) co_return fail("the task won against its time limit");
    if (raced.error().os_errno() != ETIMEDOUT) co_return fail("wrong error: " + raced.error().text());
    co_return g->load();  // the loser's frame is gone before the race returns
  }(&gone));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
}

TEST_F(RuntimeTest, TimeoutLetsAQuickTaskWin) {
  // The time limit is a day: returning at all shows the timer was cancelled.
  auto r = rt->block_on(with_timeout([]() -> Task<Result<int>> {
    co_await sleep_for(1ms);
    co_return 7;
  }(), kForever));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 7);
}

TEST_F(RuntimeTest, RaceKeepsTheTasksOwnErrorAndException) {
  auto failed = rt->block_on(with_timeout([]() -> Task<Result<int>> { co_return fail("refused"); }(), kForever));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "refused");

  auto thrown = rt->block_on(with_timeout([]() -> Task<Result<int>> {
    throw std::logic_error("bad state");
    co_return 0;
  }(), kForever));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text(), "an unexpected failure: bad state");
}

TEST(TimeoutError, NamesTheLimit) {
  EXPECT_EQ(timeout_error(30s).text(), "timed out after 30 s");
  EXPECT_EQ(timeout_error(50ms).text(), "timed out after 50 ms");
  EXPECT_EQ(timeout_error(1500ms).text(), "timed out after 1500 ms");
  EXPECT_EQ(timeout_error(2s).os_errno(), ETIMEDOUT);
  EXPECT_EQ(stopped_error().text(), "stopped");
}

TEST_F(RuntimeTest, StopSignalEndsTheTask) {
  StopSignal stop;
  std::atomic<bool> gone{false};
  std::latch running(1);
  // The request comes from a thread outside the runtime once the task is under way.
  std::thread stopper([&running, stop]() mutable {
    running.wait();
    stop.request();
  });
  auto r = rt->block_on(until_stopped(wait_forever(&gone, &running), stop));
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "stopped");
  EXPECT_TRUE(gone.load());
  EXPECT_TRUE(stop.stopped());
}

TEST_F(RuntimeTest, StopRequestedBeforehandSkipsTheTask) {
  StopSignal stop;
  stop.request();
  std::atomic<bool> started{false};
  auto r = rt->block_on(until_stopped([](std::atomic<bool>* s) -> Task<Result<int>> {
    s->store(true);
    co_return 1;
  }(&started), stop));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "stopped");
  EXPECT_FALSE(started.load());
  // Waiting on a stop already requested ends at once.
  EXPECT_TRUE(rt->block_on(stop.wait()).has_value());
}

TEST_F(RuntimeTest, WatchWakesEveryWaiterOnTheRightValue) {
  constexpr int kWaiters = 10;
  Watch<int> level(0);
  std::atomic<int> woke{0};
  std::thread setter;
  auto r = rt->block_on([](Watch<int> w, std::atomic<int>* woke, std::thread* setter) -> Task<Result<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    Watch<int> done(0);
    for (int i = 0; i < kWaiters; ++i) {
      boost::asio::co_spawn(ex, [](Watch<int> w, Watch<int> done, std::atomic<int>* woke) -> Task<void> {
        auto v = co_await w.wait_until([](int x) { return x >= 3; });
        if (v && *v == 3) woke->fetch_add(1);
        done.update([](int& n) { ++n; });
      }(w, done, woke), boost::asio::detached);
    }
    *setter = std::thread([w]() mutable {
      for (int v = 1; v <= 3; ++v) w.set(v);
    });
    auto all = co_await with_timeout(done.wait_until([](int n) { return n == kWaiters; }), 60s);
    co_return all.has_value();
  }(level, &woke, &setter));
  setter.join();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_EQ(level.get(), 3);
  EXPECT_EQ(level.version(), 3u);
}

// A flag set to what it already holds still wakes a waiter on the next
// version: the waiter hears every set, and each set gives the old value.
TEST_F(RuntimeTest, WatchFlagSetGivesTheOldValueAndWakesTheWaiter) {
  Watch<bool> flag(false);
  auto r = rt->block_on([](Watch<bool> f) -> Task<Result<std::vector<bool>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<bool> olds;
    for (bool value : {true, true, false}) {
      const std::uint64_t since = f.version();
      Watch<bool> heard(false);
      boost::asio::co_spawn(ex, [](Watch<bool> f, Watch<bool> heard, std::uint64_t since) -> Task<void> {
        if (co_await f.changed(since)) heard.set(true);
      }(f, heard, since), boost::asio::detached);
      olds.push_back(watch_flag_set(f, value));
      auto woke = co_await with_timeout(heard.wait_until([](bool h) { return h; }), 60s);
      if (!woke) co_return std::unexpected(std::move(woke).error());
      if (f.get() != value) co_return fail("the flag doesn't hold the value set");
    }
    co_return olds;
  }(flag));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(flag.version(), 3u);
}

TEST_F(RuntimeTest, WatchChangedWaitsForASetAfterTheVersionGiven) {
  Watch<std::string> name("a");
  auto r = rt->block_on([](Watch<std::string> w) -> Task<Result<std::string>> {
    auto since = w.version();
    w.set("b");
    // Already past `since`: ends at once with the latest value.
    auto changed = co_await w.changed(since);
    std::string first = TOVRIN_CO_TRY(std::move(changed));
    if (first != "b") co_return fail("expected b, got " + first);
    // Nothing set after the current version: only the time limit ends the wait.
    auto waited = co_await with_timeout(w.changed(w.version()), 50ms);
    if (waited) co_return fail("changed() ended without a change");
    co_return w.get();
  }(name));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "b");
  name.set("c");  // no waiter is left behind by the cancelled wait
  EXPECT_EQ(name.get(), "c");
}

TEST(RuntimeShutdown, EndsTasksStillWaitingAndTheirBlockOn) {
  auto made = Runtime::create({.io_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(made.has_value());
  auto rt = std::move(*made);
  std::atomic<bool> gone_sleeping{false}, gone_watching{false};
  Watch<int> never(0);
  std::latch started(2);
  Status outcome;
  std::thread caller([&] {
    outcome = rt->block_on([](std::atomic<bool>* a, std::atomic<bool>* b, Watch<int> w,
                              std::latch* l) -> Task<Status> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, [](std::atomic<bool>* g, Watch<int> w, std::latch* l) -> Task<void> {
        Gone gone{g};
        l->count_down();
        (void)co_await w.wait_until([](int v) { return v > 0; });
      }(b, w, l), boost::asio::detached);
      l->count_down();
      (void)co_await wait_forever(a);
      co_return Status{};
    }(&gone_sleeping, &gone_watching, never, &started));
  });
  started.wait();
  rt->shutdown();
  caller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "the runtime stopped before the task ended");
  EXPECT_TRUE(gone_sleeping.load());
  EXPECT_TRUE(gone_watching.load());
  rt->shutdown();  // a second call does nothing
  auto late = rt->block_on([]() -> Task<Status> { co_return Status{}; }());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "the runtime has stopped");
}

TEST(SingleThreadContexts, EachContextIsOneThreadOfItsOwnAndShutdownEndsWhatIsLeft) {
  auto made = SingleThreadContexts::create(3);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto contexts = std::move(*made);
  ASSERT_EQ(contexts->executors().size(), 3u);
  // Many tasks on each context, each noting its thread: one thread a context, a
  // different one for each, and all of them the runtime's own.
  std::vector<std::vector<std::future<std::pair<std::thread::id, bool>>>> seen(3);
  for (std::size_t c = 0; c < 3; ++c)
    for (int i = 0; i < 20; ++i)
      seen[c].push_back(boost::asio::co_spawn(
          contexts->executors()[c],
          []() -> Task<std::pair<std::thread::id, bool>> {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            co_return std::pair{std::this_thread::get_id(), Runtime::on_io_thread()};
          }(),
          boost::asio::use_future));
  std::vector<std::thread::id> threads;
  for (auto& one : seen) {
    std::optional<std::thread::id> of_context;
    for (auto& f : one) {
      auto [id, io] = f.get();
      EXPECT_TRUE(io);
      if (!of_context) of_context = id;
      EXPECT_EQ(id, *of_context);
    }
    threads.push_back(*of_context);
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
  EXPECT_EQ(std::find(threads.begin(), threads.end(), std::this_thread::get_id()), threads.end());

  // A task waiting forever on each context is destroyed by the shutdown, which returns.
  std::array<std::atomic<bool>, 3> gone{};
  std::latch waiting(3);
  for (std::size_t c = 0; c < 3; ++c)
    boost::asio::co_spawn(contexts->executors()[c], [](std::atomic<bool>* g, std::latch* l) -> Task<void> {
      (void)co_await wait_forever(g, l);
    }(&gone[c], &waiting), boost::asio::detached);
  waiting.wait();
  contexts->shutdown();
  for (auto& g : gone) EXPECT_TRUE(g.load());
  contexts->shutdown();  // a second call does nothing
}

}  // namespace
}  // namespace tovrin
