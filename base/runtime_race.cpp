// Races between tasks, timers, watch values and stop signals.
#include "base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <map>

#include <fmt/format.h>

namespace asio = boost::asio;

namespace tovrin {
namespace {

constexpr auto kRuntimeRaceAwaitTuple = asio::as_tuple(asio::use_awaitable);

// One waiter's wake-up: a channel that takes one message, thread-safe on both ends.
// Pending receives are abandoned by the context's channel service at shutdown, so a
// task left waiting when the runtime stops is destroyed with it.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

Error timeout_error(std::chrono::steady_clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string text = ms % 1000 == 0 ? fmt::format("timed out after {} s", ms / 1000)
                                    : fmt::format("timed out after {} ms", ms);
  return Error(Cause{std::move(text), std::nullopt, ETIMEDOUT});
}

Error cancelled_error() { return Error(Cause{"cancelled", std::nullopt, ECANCELED}); }

Error stopped_error() { return Error(Cause{"stopped", std::nullopt, ECANCELED}); }

Task<Status> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kRuntimeRaceAwaitTuple);
  if (ec) co_return std::unexpected(cancelled_error());
  co_return Status{};
}

Task<Status> StopSignal::wait() const {
  auto reached = co_await flag_.wait_until([](bool stopped) { return stopped; });
  if (!reached) co_return std::unexpected(std::move(reached).error());
  co_return Status{};
}

namespace detail {
namespace {

// One side of a race. Its outcome is what it leaves behind (race_with's slot); an
// exception from it is dropped here. co_spawn in Boost 1.81 awaits a `post` after a
// body that ended without switching threads, and that `post` throws past co_spawn's
// own catch when the side was cancelled meanwhile: turning the throw off once the
// body has ended keeps the cancellation inside the side.
Task<void> race_side(Task<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace

Task<Result<std::size_t>> first_of(Task<void> a, Task<void> b) {
  // Both sides and the cancellation of the loser run on one strand, so a waiter's
  // wake-up never meets its cancellation on another thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Launching from inside the strand starts both sides at once, so neither can be
  // cancelled before its coroutine has begun: co_spawn in Boost 1.81 lets a
  // cancellation that arrives that early escape from io_context::run.
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  std::exception_ptr failure;
  std::size_t first = 0;
  try {
    auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(strand, race_side(std::move(a)), asio::deferred),
                               asio::co_spawn(strand, race_side(std::move(b)), asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)ea;
    (void)eb;
    first = order[0];
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(cancelled_error());
  co_return first;
}

Task<void> alarm_after(std::chrono::steady_clock::duration limit) { (void)co_await sleep_for(limit); }

Task<void> alarm_on(StopSignal stop) { (void)co_await stop.wait(); }

}  // namespace detail

Task<void> join_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Launched from inside the strand for the same reason as first_of.
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  using Op = decltype(asio::co_spawn(strand, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(strand, detail::race_side(std::move(t)), asio::deferred));
  // wait_for_all never cancels a task for another's sake; only the caller's
  // cancellation reaches them. The group itself throws only when the caller was
  // cancelled before it began, and then no task has started.
  try {
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)errors;
  } catch (...) {
  }
}

namespace detail {

struct WatchCore::Waiters {
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Bell>> bells;
};

WatchCore::WatchCore() : waiters_(std::make_unique<Waiters>()) {}
WatchCore::~WatchCore() = default;

void WatchCore::publish(std::unique_lock<std::mutex> lock) {
  ++version;
  auto bells = std::move(waiters_->bells);
  waiters_->bells.clear();
  lock.unlock();
  for (auto& [id, bell] : bells) bell->try_send(boost::system::error_code{});
}

Task<Status> WatchCore::wait_past(std::shared_ptr<WatchCore> self, std::uint64_t seen) {
  auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor, 1);
  std::uint64_t id;
  {
    std::lock_guard lock(self->mutex);
    if (self->version > seen) co_return Status{};
    id = self->waiters_->next_id++;
    self->waiters_->bells.emplace(id, bell);
  }
  // Leaves the waiter list however this frame ends: woken, cancelled or destroyed.
  struct Leave {
    WatchCore* core;
    std::uint64_t id;
    ~Leave() {
      std::lock_guard lock(core->mutex);
      core->waiters_->bells.erase(id);
    }
  } leave{self.get(), id};
  auto [ec] = co_await bell->async_receive(kRuntimeRaceAwaitTuple);
  if (ec) co_return std::unexpected(cancelled_error());
  co_return Status{};
}

}  // namespace detail
}  // namespace tovrin
