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
  std::mutex mutex;  // guards `io` against shutdown while block_on spawns
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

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

  auto impl = std::make_unique<Impl>();
  try {
    impl->io = std::make_unique<asio::io_context>(static_cast<int>(io_threads));
    asio::make_service<BlockingPool>(*impl->io, blocking);
    impl->work.emplace(impl->io->get_executor());
    impl->threads.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i)
      impl->threads.emplace_back([raw = impl.get()] { raw->run_thread(); });
  } catch (const std::system_error& e) {
    impl->stop_and_join();
    return fail(Error(Cause{e.code().message(), std::nullopt, e.code().value()})
                    .context("starting the runtime's threads"));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl), io_threads, blocking));
}

Runtime::Runtime(std::unique_ptr<Impl> impl, unsigned io_threads, unsigned blocking_threads)
    : impl_(std::move(impl)), io_threads_(io_threads), blocking_threads_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->io->get_executor(); }

bool Runtime::on_io_thread() { return t_on_io_thread; }

void Runtime::shutdown() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->io) return;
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
  try {
    if (std::exception_ptr e = finished.get()) return fail(detail::error_from_exception(e));
    return {};
  } catch (const std::future_error&) {
    // The completion was destroyed unrun: the runtime shut down under the task.
    return fail("the runtime stopped before the task ended");
  }
}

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
