// The worker's clock, one-shot signals and one-permit lock.
#include "cli/session/worker/sync.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrin::tui::rozadu {
namespace {

class RealWorkerClock : public WorkerClock {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(Time until) override {
    if (until <= now()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
};

}  // namespace

std::shared_ptr<WorkerClock> worker_clock_real() { return std::make_shared<RealWorkerClock>(); }

Task<void> FakeWorkerClock::sleep_until(Time until) {
  (void)co_await now_.wait_until([until](const Time& t) { return t >= until; });
}

Task<bool> OneShot::wait_for(std::chrono::steady_clock::duration limit) const {
  Watch<int> state = state_;
  auto settled = [](Watch<int> s) -> Task<Result<int>> { co_return co_await s.wait_until([](int v) { return v != 0; }); };
  Task<Result<int>> wait = settled(state);
  Result<int> got = co_await with_timeout(std::move(wait), limit);
  co_return got && *got == 1;
}

Task<void> AsyncGate::acquire() {
  for (;;) {
    bool taken = false;
    busy_.update([&](bool& b) {
      if (!b) b = taken = true;
    });
    if (taken) co_return;
    (void)co_await busy_.wait_until([](bool b) { return !b; });
  }
}

}  // namespace tovrin::tui::rozadu
