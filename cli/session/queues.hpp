// The unbounded queues between a session's worker and its screen: any number
// of senders on any thread, one receiver that waits either on a thread (the
// screen's loop) or as a task (the worker). A send never waits. The queue is
// closed when its last sender goes (or is closed by hand); messages sent before
// that are still received, in order, before the receiver learns of the close.
// A receiver that waits in poll() beside other descriptors can ask for a wake-up
// descriptor, readable once something arrived that it hasn't taken yet.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace tovrin::tui::rozadu {

namespace queue_detail {
template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable woken;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;
  std::size_t most_waiting = 0;  // the most items ever waiting at once
  Watch<std::uint64_t> changes{0};
  int wake_fd = -1;  // an eventfd, once the receiver asked for one; under the lock
  int urgent_fd = -1;  // likewise, for the items `urgent` picks
  bool (*urgent)(const T&) = nullptr;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (urgent_fd >= 0) ::close(urgent_fd);
  }
  void bump() { changes.update([](std::uint64_t& v) { ++v; }); }
  // Outside the lock, with the descriptor taken under it: the descriptor lives
  // as long as this object, which the caller holds.
  static void wake(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};
}  // namespace queue_detail

/// The sending side. Copies count as senders; the queue closes when the last
/// copy goes. A send to a closed queue is dropped and says false.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<queue_detail::Shared<T>> shared) : shared_(std::move(shared)) { hold(); }
  QueueSender(const QueueSender& other) : shared_(other.shared_) { hold(); }
  QueueSender(QueueSender&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  QueueSender& operator=(QueueSender other) {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~QueueSender() { release(); }

  bool send(T item) const {
    if (!shared_) return false;
    int wake = -1, urgent = -1;
    {
      std::lock_guard guard(shared_->lock);
      if (shared_->closed) return false;
      // Only the first of a burst writes the wake-up: the receiver takes every
      // item that waits once it is woken. An urgent item always writes its own.
      if (shared_->items.empty()) wake = shared_->wake_fd;
      if (shared_->urgent_fd >= 0 && shared_->urgent(item)) urgent = shared_->urgent_fd;
      shared_->items.push_back(std::move(item));
      shared_->most_waiting = std::max(shared_->most_waiting, shared_->items.size());
    }
    shared_->woken.notify_one();
    shared_->bump();
    queue_detail::Shared<T>::wake(wake);
    queue_detail::Shared<T>::wake(urgent);
    return true;
  }
  /// Closes the queue for every sender.
  void close() const {
    if (!shared_) return;
    int wake = -1, urgent = -1;
    {
      std::lock_guard guard(shared_->lock);
      shared_->closed = true;
      wake = shared_->wake_fd;
      urgent = shared_->urgent_fd;
    }
    shared_->woken.notify_all();
    shared_->bump();
    queue_detail::Shared<T>::wake(wake);
    queue_detail::Shared<T>::wake(urgent);
  }
  /// This copy stops counting as a sender.
  void reset() {
    release();
    shared_ = nullptr;
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  void hold() {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    bool last = false;
    int wake = -1, urgent = -1;
    {
      std::lock_guard guard(shared_->lock);
      last = --shared_->senders == 0;
      if (last) {
        shared_->closed = true;
        wake = shared_->wake_fd;
        urgent = shared_->urgent_fd;
      }
    }
    if (last) {
      shared_->woken.notify_all();
      shared_->bump();
      queue_detail::Shared<T>::wake(wake);
      queue_detail::Shared<T>::wake(urgent);
    }
  }
  std::shared_ptr<queue_detail::Shared<T>> shared_;
};

/// What a receive gives: an item, nothing yet (time ran out), or the end.
enum class Received : std::uint8_t { Item, Nothing, Closed };

/// The receiving side: one owner.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  /// Takes the next item without waiting.
  Received try_receive(std::optional<T>& out) {
    std::lock_guard guard(shared_->lock);
    return take(out);
  }
  /// Waits on this thread at most `limit` for the next item. Blocking.
  Received receive_for(std::optional<T>& out, std::chrono::steady_clock::duration limit) {
    std::unique_lock guard(shared_->lock);
    shared_->woken.wait_for(guard, limit, [&] { return !shared_->items.empty() || shared_->closed; });
    return take(out);
  }
  /// Waits as a task for the next item; nothing once the queue is closed and
  /// empty. Cancellable: an item is taken only when the wait ends with it.
  Task<std::optional<T>> receive() {
    auto shared = shared_;
    for (;;) {
      std::uint64_t seen = shared->changes.version();
      {
        std::lock_guard guard(shared->lock);
        std::optional<T> out;
        if (take(out) != Received::Nothing) co_return out;
      }
      auto woke = co_await shared->changes.changed(seen);
      if (!woke) co_return std::nullopt;
    }
  }
  /// Ends once an item waits or the queue is closed, taking nothing. Cancellable.
  Task<void> ready() {
    auto shared = shared_;
    for (;;) {
      std::uint64_t seen = shared->changes.version();
      {
        std::lock_guard guard(shared->lock);
        if (!shared->items.empty() || shared->closed) co_return;
      }
      auto woke = co_await shared->changes.changed(seen);
      if (!woke) co_return;
    }
  }
  /// A descriptor for poll(): readable once an item was sent to an empty
  /// queue, or the queue closed, since the last `wake_clear`. Made on the first
  /// call (-1 when the system gives none); it stays the queue's. Clear it
  /// before taking what waits, so nothing sent meanwhile goes unannounced.
  int wake_fd() {
    std::lock_guard guard(shared_->lock);
    if (shared_->wake_fd < 0) {
      shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      // Whatever already waits is announced, as if it had just been sent.
      if (shared_->wake_fd >= 0 && (!shared_->items.empty() || shared_->closed))
        queue_detail::Shared<T>::wake(shared_->wake_fd);
    }
    return shared_->wake_fd;
  }
  /// A second descriptor for poll(), readable once an item that `is_urgent`
  /// picks was sent, whether or not others were waiting, or the queue closed,
  /// since the last `wake_clear`: for a receiver that lets a burst gather
  /// without being woken and must still hear at once of what can't wait.
  /// `is_urgent` runs on the sender's thread under the queue's lock, so it
  /// must be quick and touch nothing else. Made on the first call, with that
  /// call's test (-1 when the system gives none); it stays the queue's.
  int urgent_fd(bool (*is_urgent)(const T&)) {
    std::lock_guard guard(shared_->lock);
    if (shared_->urgent_fd < 0 && is_urgent != nullptr) {
      shared_->urgent_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      shared_->urgent = is_urgent;
      bool waits = shared_->closed;
      for (const T& item : shared_->items) waits = waits || is_urgent(item);
      if (shared_->urgent_fd >= 0 && waits) queue_detail::Shared<T>::wake(shared_->urgent_fd);
    }
    return shared_->urgent_fd;
  }
  /// The wake-up descriptors no longer readable (nothing when there are none).
  void wake_clear() {
    int fds[2] = {-1, -1};
    {
      std::lock_guard guard(shared_->lock);
      fds[0] = shared_->wake_fd;
      fds[1] = shared_->urgent_fd;
    }
    for (const int fd : fds) {
      if (fd < 0) continue;
      std::uint64_t count = 0;
      (void)!::read(fd, &count, sizeof count);
    }
  }
  std::size_t waiting() const {
    std::lock_guard guard(shared_->lock);
    return shared_->items.size();
  }
  std::size_t most_waiting() const {
    std::lock_guard guard(shared_->lock);
    return shared_->most_waiting;
  }
  bool closed_and_empty() const {
    std::lock_guard guard(shared_->lock);
    return shared_->closed && shared_->items.empty();
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  // Under the lock.
  Received take(std::optional<T>& out) {
    if (!shared_->items.empty()) {
      out.emplace(std::move(shared_->items.front()));
      shared_->items.pop_front();
      return Received::Item;
    }
    return shared_->closed ? Received::Closed : Received::Nothing;
  }
  std::shared_ptr<queue_detail::Shared<T>> shared_;
};

/// A new queue's two sides.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue_new() {
  auto shared = std::make_shared<queue_detail::Shared<T>>();
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace tovrin::tui::rozadu
