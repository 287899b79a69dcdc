// The runtime's threads, blocking on a task from outside, and the blocking pool.
#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace asio = boost::asio;

namespace tovrin {
namespace {

thread_local bool t_on_io_thread = false;

constexpr unsigned kDefaultForeignBlockingThreads = 4;

// The pool for blocking work, kept as a service of the io_context so that a task
// finds it through its own executor. Its threads start with the first job: most runs
// of the program never block, and starting them costs start-up time. Shut down with
// the context: work already running is waited for, work not yet started is dropped
// (its waiting task is destroyed).
class BlockingPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // A context that is not a Runtime's (a test's own io_context) gets a small pool.
  explicit BlockingPool(asio::execution_context& ctx)
      : BlockingPool(ctx, kDefaultForeignBlockingThreads) {}
  BlockingPool(asio::execution_context& ctx, unsigned threads)
      : asio::execution_context::service(ctx), threads_(threads) {}

  template <class F>
  void post(F&& job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // the context is shutting down: the job's task is destroyed with it
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_);
    asio::post(pool_->get_executor(), std::forward<F>(job));
  }

 private:
  void shutdown() override {
    std::unique_ptr<asio::thread_pool> pool;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      pool = std::move(pool_);
    }
    if (!pool) return;
    pool->stop();
    pool->join();
  }

  const unsigned threads_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace

struct Runtime::Impl {
  std::mutex mutex;  // guards `io`, `threads` and `stopped` against shutdown while block_on spawns
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  unsigned wanted_threads = 0;
  std::atomic<bool> started{false};
  // One caller at a time runs ready work on its own thread before the threads start;
  // shutdown stops the context and waits for it to leave before destroying the context.
  bool polling = false;
  bool stopping = false;
  std::condition_variable poll_left;

  void run_thread() {
    t_on_io_thread = true;
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        // A handler threw past its task; the thread keeps serving the others.
        std::fprintf(stderr, "tovrin: a task failed unexpectedly: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "tovrin: a task failed unexpectedly\n");
      }
    }
  }

  // Starts the I/O threads unless they run already. Fails with the system's reason.
  Status start_threads() {
    std::lock_guard lock(mutex);
    return start_threads_locked();
  }

  // After a task ended without the threads: when it left work behind (a task it
  // spawned, a timer, a socket, a job on the blocking pool), the threads start to
  // run it, as they would have run it beside the task. Taking the work guard away
  // stops the context at once when nothing else is outstanding.
  Status start_threads_for_work_left() {
    std::lock_guard lock(mutex);
    if (started.load() || !io || stopping) return {};
    work.reset();
    const bool idle = io->stopped();
    if (idle) io->restart();
    work.emplace(io->get_executor());
    if (idle) return {};
    return start_threads_locked();
  }

  Status start_threads_locked() {
    if (started.load() || !io) return {};
    try {
      threads.reserve(wanted_threads);
      for (unsigned i = 0; i < wanted_threads; ++i) threads.emplace_back([this] { run_thread(); });
    } catch (const std::system_error& e) {
      if (threads.empty())
        return fail(Error(Cause{e.code().message(), std::nullopt, e.code().value()})
                        .context("starting the runtime's threads"));
    }
    started.store(true);
    return {};
  }

  // Runs what is ready on the calling thread, as one of the I/O threads would,
  // until nothing is ready (the task then waits for something) or it ends.
  void run_ready_here() {
    const bool was_io_thread = t_on_io_thread;
    t_on_io_thread = true;
    for (;;) {
      try {
        io->poll();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrin: a task failed unexpectedly: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "tovrin: a task failed unexpectedly\n");
      }
    }
    t_on_io_thread = was_io_thread;
  }

  // Runs ready work here when no other caller does and the threads have not started.
  void run_ready_here_if_first() {
    {
      std::lock_guard lock(mutex);
      if (!io || stopping || polling || started.load()) return;
      polling = true;
    }
    run_ready_here();
    std::lock_guard lock(mutex);
    polling = false;
    poll_left.notify_all();
  }

  void stop_and_join() {
    work.reset();
    if (io) io->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
};

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  unsigned io_threads = options.io_threads;
  if (io_threads == 0) io_threads = std::max(2u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads;
  if (blocking == 0) blocking = std::max(8u, 2 * io_threads);

  // The threads start when a task first waits for something (see run_until_done):
  // a command that only computes and prints never starts one.
  auto impl = std::make_unique<Impl>();
  impl->io = std::make_unique<asio::io_context>(static_cast<int>(io_threads));
  asio::make_service<BlockingPool>(*impl->io, blocking);
  impl->work.emplace(impl->io->get_executor());
  impl->wanted_threads = io_threads;
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl), io_threads, blocking));
}

Runtime::Runtime(std::unique_ptr<Impl> impl, unsigned io_threads, unsigned blocking_threads)
    : impl_(std::move(impl)), io_threads_(io_threads), blocking_threads_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void runtime_build_failed(const Error& why) {
  std::fprintf(stderr, "Failed building the Runtime: %s\n", why.text().c_str());
  std::abort();
}

namespace {

void runtime_start_or_abort(Status started) {
  if (!started) runtime_build_failed(started.error());
}

}  // namespace

Executor Runtime::executor() const {
  // Work handed to the executor directly has no block_on to start it: the threads run it.
  runtime_start_or_abort(impl_->start_threads());
  return impl_->io->get_executor();
}

bool Runtime::on_io_thread() { return t_on_io_thread; }

void Runtime::shutdown() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->io) return;
  // A caller running ready work on its own thread returns from it before the context goes.
  impl_->stopping = true;
  impl_->io->stop();
  impl_->poll_left.wait(lock, [this] { return !impl_->polling; });
  impl_->stop_and_join();
  // Destroying the context shuts its services down: the blocking pool waits for its
  // running jobs, then every task still suspended is destroyed.
  impl_->io.reset();
}

Status Runtime::run_until_done(Task<void> task) {
  if (on_io_thread()) return fail("block_on was called on one of the runtime's own threads");
  std::promise<std::exception_ptr> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->io) return fail("the runtime has stopped");
    asio::co_spawn(impl_->io->get_executor(), std::move(task),
                   [p = std::move(done)](std::exception_ptr e) mutable { p.set_value(e); });
  }
  // Until the threads run, the task starts on the caller's thread and goes as far as
  // it can without waiting; once it waits, the threads take over.
  impl_->run_ready_here_if_first();
  if (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    runtime_start_or_abort(impl_->start_threads());
  else
    runtime_start_or_abort(impl_->start_threads_for_work_left());
  try {
    if (std::exception_ptr e = finished.get()) return fail(detail::error_from_exception(e));
    return {};
  } catch (const std::future_error&) {
    // The completion was destroyed unrun: the runtime shut down under the task.
    return fail("the runtime stopped before the task ended");
  }
}

struct SingleThreadContexts::Impl {
  struct One {
    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::mutex mutex;  // guards `contexts` against two callers of shutdown
  std::vector<One> contexts;

  static void run_context_thread(asio::io_context& io) {
    t_on_io_thread = true;
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrin: a task failed unexpectedly: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "tovrin: a task failed unexpectedly\n");
      }
    }
  }

  void stop_all() {
    std::vector<One> going;
    {
      std::lock_guard lock(mutex);
      going = std::move(contexts);
      contexts.clear();
    }
    for (auto& one : going) {
      one.work.reset();
      one.io->stop();
    }
    for (auto& one : going)
      if (one.thread.joinable()) one.thread.join();
    // Destroying a context shuts its services down and destroys the tasks left on it.
    for (auto& one : going) one.io.reset();
  }
};

Result<std::unique_ptr<SingleThreadContexts>> SingleThreadContexts::create(unsigned count) {
  auto impl = std::make_unique<Impl>();
  count = std::max(1u, count);
  impl->contexts.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    Impl::One one;
    one.io = std::make_unique<asio::io_context>(1);
    one.work.emplace(one.io->get_executor());
    impl->contexts.push_back(std::move(one));
  }
  for (auto& one : impl->contexts) {
    try {
      one.thread = std::thread([io = one.io.get()] { Impl::run_context_thread(*io); });
    } catch (const std::system_error& e) {
      impl->stop_all();
      return fail(Error(Cause{e.code().message(), std::nullopt, e.code().value()})
                      .context("starting the runtime's threads"));
    }
  }
  auto out = std::unique_ptr<SingleThreadContexts>(new SingleThreadContexts(std::move(impl)));
  return out;
}

SingleThreadContexts::SingleThreadContexts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  for (auto& one : impl_->contexts) executors_.push_back(one.io->get_executor());
}

SingleThreadContexts::~SingleThreadContexts() { shutdown(); }

void SingleThreadContexts::shutdown() { impl_->stop_all(); }

namespace detail {

Error error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(fmt::format("an unexpected failure: {}", ex.what()));
  } catch (...) {
    return Error("an unexpected failure");
  }
}

Task<void> on_blocking_pool(std::move_only_function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // Tracked work keeps the caller's context from running out of work meanwhile.
        auto back = asio::prefer(asio::get_associated_executor(handler, ex),
                                 asio::execution::outstanding_work.tracked);
        pool.post([&job, &failure, back, handler = std::move(handler)]() mutable {
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(back, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace tovrin
