// The host view kept current while a screen shows it: a refresher rebuilds it
// from the hosting files every 2 seconds (and this computer's record on tovrin'
// server every 30) and hands each version over a watch; the screen reads the
// latest whenever it draws. Pausing and resuming from the view run as tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/runtime.hpp"
#include "cli/app/hosting/host_control.hpp"
#include "cli/app/hosting/host_view.hpp"

namespace tovrin::app::hosting {

/// What the refresher shares with the view: the latest content, and whether the
/// view has closed.
struct HostViewFeed {
  Watch<std::shared_ptr<const HostView>> content;
  std::atomic<bool> closed{false};
  /// Called with each new version after it is set, on the refresher's thread;
  /// set before the refresher starts. A screen's channel hangs here.
  std::function<void(const HostView&)> sink;
};

/// The refresher's clock and its record lookup, given so tests can move time.
struct HostViewRefreshHooks {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<Task<Status>(std::chrono::steady_clock::duration)> sleep = [](auto d) { return sleep_for(d); };
  std::function<Task<Result<central::HostRecordView>>(std::filesystem::path)> record = hostview_setup_lines;
};

/// Rebuilds and sends the content until the view closes (checked at each send).
Task<void> host_view_refresher(std::filesystem::path home, std::shared_ptr<HostViewFeed> feed,
                               HostViewRefreshHooks hooks = {});

/// The screen's handle: the content built once at the start, then kept current.
/// Closing it (or dropping it) ends the refresher within one sleep.
class HostViewLive {
 public:
  /// Builds the first content and starts the refresher on `ex`; each later
  /// version also goes to `sink` when one is given.
  static Task<HostViewLive> open(std::filesystem::path home, Executor ex,
                                 std::function<void(const HostView&)> sink = {});
  HostViewLive(HostViewLive&&) = default;
  HostViewLive& operator=(HostViewLive&&) = default;
  ~HostViewLive();
  std::shared_ptr<const HostView> latest() const { return feed_->content.get(); }
  void close();
  /// Pause hosting for `length` (none: until resumed), or resume, as a task of its own.
  void pause(std::optional<std::chrono::nanoseconds> length) const;
  void resume() const;
  /// Any act on hosting as a task of its own; `done` gets its outcome there.
  void act(HostAct act, std::function<void(const Status&)> done = {}) const;

 private:
  HostViewLive(std::filesystem::path home, Executor ex, std::shared_ptr<HostViewFeed> feed)
      : home_(std::move(home)), ex_(std::move(ex)), feed_(std::move(feed)) {}
  std::filesystem::path home_;
  Executor ex_;
  std::shared_ptr<HostViewFeed> feed_;
};

}  // namespace tovrin::app::hosting
