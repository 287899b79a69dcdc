// The small pieces of waiting the session worker is built from: its clock
// (real, or a fake one that tests move by hand), the one-shot signals it gives
// its launcher, and a lock with one permit that a task may wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/runtime.hpp"

namespace tovrin::tui::rozadu {

/// The worker's time: what it is now and a wait until a moment. Shared.
class WorkerClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  virtual ~WorkerClock() = default;
  virtual Time now() const = 0;
  /// Ends at `until` (at once when that has passed). Cancellable.
  virtual Task<void> sleep_until(Time until) = 0;
};

/// The steady clock and the runtime's timers.
std::shared_ptr<WorkerClock> worker_clock_real();

/// A clock that stands still until a test moves it.
class FakeWorkerClock : public WorkerClock {
 public:
  FakeWorkerClock() : now_(Time{}) {}
  Time now() const override { return now_.get(); }
  Task<void> sleep_until(Time until) override;
  /// Moves the time on, waking the waits that are due.
  void advance(std::chrono::steady_clock::duration by) {
    now_.update([&](Time& t) { t += by; });
  }

 private:
  Watch<Time> now_;
};

/// A signal sent once, without a value. When its sender goes without sending,
/// waiting for it ends as if the wait had given up.
class OneShot {
 public:
  OneShot() = default;
  /// The sending half; sends at most once.
  class Sender {
   public:
    explicit Sender(Watch<int> state) : state_(std::move(state)) {}
    Sender(Sender&& other) noexcept : state_(other.state_), live_(std::exchange(other.live_, false)) {}
    Sender(const Sender&) = delete;
    ~Sender() {
      if (live_) state_.update([](int& v) { if (v == 0) v = 2; });
    }
    void send() {
      if (!live_) return;
      live_ = false;
      state_.update([](int& v) { if (v == 0) v = 1; });
    }

   private:
    Watch<int> state_;
    bool live_ = true;
  };
  Sender sender() const { return Sender(state_); }
  /// Waits at most `limit`; true only when the signal came.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit) const;
  bool sent() const { return state_.get() == 1; }

 private:
  Watch<int> state_{0};  // 0 waiting, 1 sent, 2 the sender went
};

/// A lock with one permit for tasks: a second taker waits until it is given back.
class AsyncGate {
 public:
  Task<void> acquire();
  void release() { busy_.set(false); }

 private:
  Watch<bool> busy_{false};
};

}  // namespace tovrin::tui::rozadu
