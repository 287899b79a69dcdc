// Test helper for the HTTP tests: an io_context run by a few threads, and running one
// coroutine on it to its end from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrin::http::test {

/// An io_context with `threads` runners. On destruction it lets the work run out; work
/// still pending long after the test (a leaked wait, a server never stopped) fails the test.
class IoThreads {
 public:
  explicit IoThreads(int threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mu_);
        ++finished_;
        cv_.notify_all();
      });
  }

  ~IoThreads() {
    work_.reset();
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ == threads_.size(); })) {
      ADD_FAILURE() << "the io_context still had work after the test";
      io_.stop();
    }
    lock.unlock();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  /// Runs `task` on the io_context and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t finished_ = 0;
};

/// Waits for `fd` to be readable or `stop_fd` (a test server's stop pipe) to be; false
/// at the stop or when the wait fails.
inline bool readable_or_stopped(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) return false;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace tovrin::http::test
