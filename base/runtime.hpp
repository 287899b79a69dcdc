// The program's one asynchronous runtime: a multi-threaded io_context with a pool for
// blocking work, and the small pieces every task shares: watch values, stop signals
// and races against time limits and stop signals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovrin {

/// Every asynchronous operation of the program is a `Task`.
template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
  unsigned io_threads = 0;        // 0: hardware concurrency, at least 2
  unsigned blocking_threads = 0;  // 0: twice the I/O threads, at least 8
};

/// The end of a process whose runtime can't be built (the system refused its
/// threads or its I/O driver): "Failed building the Runtime: " and the reason on
/// standard error, then an abort. Nothing else is written.
[[noreturn]] void runtime_build_failed(const Error& why);

/// One io_context run by several threads, plus a thread pool for blocking work.
/// A process builds one at start and shuts it down before it writes its last line.
/// No thread starts with it: `block_on` runs its task on the calling thread as far as
/// the task goes without waiting, and the I/O threads start when a task first waits
/// (for a socket, a timer, a child, the blocking pool). A command that only reads its
/// settings and prints starts none.
class Runtime {
 public:
  /// Makes the context and its pool; starts no thread.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor of the I/O threads, which start now if they have not yet (work
  /// posted here has no block_on to run it). Not to be used after `shutdown()`.
  Executor executor() const;
  unsigned io_threads() const { return io_threads_; }
  unsigned blocking_threads() const { return blocking_threads_; }

  /// Runs `task` and blocks the calling thread until it ends: on the calling thread
  /// until the task first waits, then on the I/O threads (started then, if they are
  /// not running yet; a process that cannot start them says so and aborts). A task that
  /// ends leaving work behind (a task it spawned, a timer, a socket, a job on the
  /// blocking pool) starts them as well, to run that work. Call from a thread that is not
  /// the runtime's own; any number of threads may block at once. An exception escaping
  /// the task, a call from a runtime thread and a runtime shut down before the task
  /// ends all come back as an error value.
  template <class T>
    requires std::is_constructible_v<T, std::unexpected<Error>>
  T block_on(Task<T> task);

  /// Stops every remaining task (their frames are destroyed, never resumed), joins
  /// the I/O threads and waits for blocking work already running. Idempotent; the
  /// destructor calls it. Call it from a thread that is not the runtime's own.
  void shutdown();

  /// True on one of the I/O threads of any runtime.
  static bool on_io_thread();

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl, unsigned io_threads, unsigned blocking_threads);
  Status run_until_done(Task<void> task);

  std::unique_ptr<Impl> impl_;
  unsigned io_threads_;
  unsigned blocking_threads_;
};

/// Several io_contexts, each run by one thread of its own, for work that is spread
/// over threads by whole pieces (a connection and everything it starts) instead of
/// handing each small step to whichever thread of a pool is free: within one context
/// nothing waits for a wake-up of another thread. The threads start with `create`;
/// `shutdown` (and the destructor) stops every context, destroying the tasks still on
/// it, and joins its thread. Blocking work started from these contexts goes to a small
/// pool of each context's own.
class SingleThreadContexts {
 public:
  /// `count` contexts (at least one), their threads running. Fails with the system's
  /// reason when no thread could be started.
  static Result<std::unique_ptr<SingleThreadContexts>> create(unsigned count);
  ~SingleThreadContexts();
  SingleThreadContexts(const SingleThreadContexts&) = delete;
  SingleThreadContexts& operator=(const SingleThreadContexts&) = delete;

  /// One executor for each context, in a fixed order.
  const std::vector<Executor>& executors() const { return executors_; }

  /// Stops the contexts, joins their threads and destroys them (and what is left on
  /// them). Idempotent. Blocks: call it off the I/O threads (from `run_blocking`).
  void shutdown();

 private:
  struct Impl;
  explicit SingleThreadContexts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<Executor> executors_;
};

namespace detail {

/// The error an exception escaping a task turns into.
Error error_from_exception(std::exception_ptr e);

/// Runs `task` and stores its value, or the exception it threw as an error, in `out`.
template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  std::exception_ptr failure;
  try {
    out.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) out.emplace(std::unexpected(error_from_exception(failure)));
}

/// Runs `job` on the blocking pool of the current executor's context and resumes on
/// the current executor. An exception from `job` is rethrown to the awaiting task.
Task<void> on_blocking_pool(std::move_only_function<void()> job);

/// Runs both tasks on one strand until the first ends, cancels the other and waits
/// for it. Gives 0 or 1: which one ended first; an error when the race itself was
/// cancelled before either ended.
Task<Result<std::size_t>> first_of(Task<void> a, Task<void> b);

Task<void> alarm_after(std::chrono::steady_clock::duration limit);

/// The notification half of a `Watch`, independent of the value's type.
class WatchCore {
 public:
  WatchCore();
  ~WatchCore();
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  /// Guards the value kept beside the core and `version`. Never held across co_await.
  mutable std::mutex mutex;
  std::uint64_t version = 0;

  /// Bumps `version` and wakes every waiter. Takes the held lock and releases it.
  void publish(std::unique_lock<std::mutex> lock);
  /// Ends once `version` is past `seen`; the error "cancelled" when cancelled first.
  static Task<Status> wait_past(std::shared_ptr<WatchCore> self, std::uint64_t seen);

 private:
  struct Waiters;
  std::unique_ptr<Waiters> waiters_;  // guarded by mutex
};

}  // namespace detail

template <class T>
  requires std::is_constructible_v<T, std::unexpected<Error>>
T Runtime::block_on(Task<T> task) {
  std::optional<T> out;
  Status ran = run_until_done(detail::store_result(std::move(task), out));
  if (!ran) return T(std::unexpected(std::move(ran).error()));
  return std::move(*out);
}

/// Runs `fn` on the blocking pool and gives its result back on the caller's executor.
/// Blocking work (file walks, large reads, waiting on other programs) goes here,
/// never onto an I/O thread. Not cancellable: the caller waits until `fn` returns,
/// which keeps `fn`'s references to the caller's frame valid.
template <class F>
  requires std::invocable<F&>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::on_blocking_pool([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::on_blocking_pool([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

/// Waits `duration` on the current executor. The error "cancelled" when cancelled.
Task<Status> sleep_for(std::chrono::steady_clock::duration duration);

/// A value with change notification, shared by all copies of the handle. Any thread
/// may read and set it; any number of tasks may wait on it.
template <class T>
class Watch {
 public:
  Watch()
    requires std::default_initializable<T>
      : state_(std::make_shared<State>(T{})) {}
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  /// The latest value (a copy).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  /// How many times the value has been set; pass it to `changed`.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  /// Stores `value` and wakes every waiter, also when the value is equal to the old one.
  void set(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    state_->publish(std::move(lock));
  }
  /// Changes the value in place with `fn(T&)` under the lock, then wakes the waiters.
  template <class F>
  void update(F&& fn) {
    std::unique_lock lock(state_->mutex);
    std::forward<F>(fn)(state_->value);
    state_->publish(std::move(lock));
  }
  /// Ends with the value once it has been set after version `since`.
  /// Cancellation ends it with the error "cancelled".
  Task<Result<T>> changed(std::uint64_t since) const { return wait_impl(state_, since, nullptr); }
  /// Ends with the value once `pred(const T&)` holds, at once when it holds already.
  /// `pred` runs under the watch's lock: it must be quick and must not touch the watch.
  template <class Pred>
  Task<Result<T>> wait_until(Pred pred) const {
    return wait_impl(state_, std::nullopt, std::function<bool(const T&)>(std::move(pred)));
  }

 private:
  struct State : detail::WatchCore {
    explicit State(T v) : value(std::move(v)) {}
    T value;
  };

  static Task<Result<T>> wait_impl(std::shared_ptr<State> s, std::optional<std::uint64_t> since,
                                   std::function<bool(const T&)> pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(s->mutex);
        if (since ? s->version > *since : pred(s->value)) co_return s->value;
        seen = s->version;
      }
      Status woke = co_await detail::WatchCore::wait_past(s, seen);
      if (!woke) co_return std::unexpected(std::move(woke).error());
    }
  }

  std::shared_ptr<State> state_;
};

/// Stores `value` in a watched yes/no flag under its lock, moves its version
/// on and wakes every waiter; gives the value it held before.
inline bool watch_flag_set(Watch<bool>& flag, bool value) {
  bool old = false;
  flag.update([&](bool& held) {
    old = held;
    held = value;
  });
  return old;
}

/// A true/false watch taken as an asynchronous lock: `watch_hold` waits until the
/// watch is false and sets it true; the hold sets it false again when released or
/// dropped, which lets the next waiter in.
class WatchHold {
 public:
  explicit WatchHold(Watch<bool> busy) : busy_(std::move(busy)) {}
  WatchHold(WatchHold&& other) noexcept : busy_(std::exchange(other.busy_, std::nullopt)) {}
  WatchHold& operator=(WatchHold&&) = delete;
  ~WatchHold() { release(); }
  void release() {
    if (auto busy = std::exchange(busy_, std::nullopt)) busy->set(false);
  }

 private:
  std::optional<Watch<bool>> busy_;
};

/// Waits until `busy` is false and takes it; the error "cancelled" when the wait is cancelled.
inline Task<Result<WatchHold>> watch_hold(Watch<bool> busy) {
  for (;;) {
    auto idle = co_await busy.wait_until([](bool b) { return !b; });
    if (!idle) co_return std::unexpected(std::move(idle).error());
    bool taken = false;
    busy.update([&](bool& b) {
      if (!b) b = taken = true;
    });
    if (taken) co_return WatchHold(busy);
  }
}

/// A stop flag shared by all copies of the handle. Requests are permanent.
class StopSignal {
 public:
  void request() { (void)watch_flag_set(flag_, true); }
  bool stopped() const { return flag_.get(); }
  /// Ends when a stop is requested, at once when it was requested already.
  /// Cancellation ends it with the error "cancelled".
  Task<Status> wait() const;

 private:
  Watch<bool> flag_{false};
};

/// The error of an operation cancelled before it ended: "cancelled", carrying ECANCELED.
Error cancelled_error();
/// The error of a race lost to time: "timed out after 30 s" (or "... after 50 ms"
/// below whole seconds), carrying ETIMEDOUT as its error number.
Error timeout_error(std::chrono::steady_clock::duration limit);
/// The error of a race lost to a stop signal: "stopped", carrying ECANCELED.
Error stopped_error();

// Races and fan-outs go through race_with, with_timeout, until_stopped and join_all:
// they run their tasks on a strand. Asio's awaitable operators (`||`, `&&`) used
// directly on the I/O threads' executor would run both sides on different threads at
// once, with cancellation crossing between them unguarded.

/// Runs `task` against `alarm`, which is any task that ends when the task should give
/// up (a timer, a stop signal, a fake clock in tests). The first to end wins; the
/// other is cancelled and has ended before this returns. When the alarm wins, the
/// result is `on_alarm`. Both run on a strand of the caller's executor.
template <class T>
Task<Result<T>> race_with(Task<Result<T>> task, Task<void> alarm, Error on_alarm) {
  std::optional<Result<T>> out;
  Result<std::size_t> first =
      co_await detail::first_of(detail::store_result(std::move(task), out), std::move(alarm));
  if (!first) co_return std::unexpected(std::move(first).error());
  if (*first == 0 && out) co_return std::move(*out);
  co_return std::unexpected(std::move(on_alarm));
}

/// The task's result, or `timeout_error(limit)` when it has not ended within `limit`
/// (the task is then cancelled through its current operation).
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration limit) {
  return race_with(std::move(task), detail::alarm_after(limit), timeout_error(limit));
}

namespace detail {
Task<void> alarm_on(StopSignal stop);
}

/// Runs all `tasks` at once on a strand of the caller's executor and ends when every
/// one has ended. Each task reports through its own results; an exception escaping
/// one is dropped. Cancellation is passed on to every task still running.
Task<void> join_all(std::vector<Task<void>> tasks);

/// The task's result, or `stopped_error()` once `stop` is requested (the task is then
/// cancelled). When the stop was requested already, the task does not start.
template <class T>
Task<Result<T>> until_stopped(Task<Result<T>> task, StopSignal stop) {
  if (stop.stopped()) co_return std::unexpected(stopped_error());
  co_return co_await race_with(std::move(task), detail::alarm_on(stop), stopped_error());
}

}  // namespace tovrin
