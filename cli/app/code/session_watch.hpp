// The watch page of a full-screen session: the thread "tovrin-watch" between
// the session's worker and its screen, which hands every turn event to the
// page before the screen gets the message, unchanged and in order.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "cli/session/worker/worker.hpp"

namespace tovrin::tui::watch {
class Watch;
}

namespace tovrin::app::code {

/// The tee between the worker and the screen. Owned by the session's launch;
/// dropping it stops the thread (within 200 ms) and joins it. Blocking when
/// dropped: drop it off the I/O threads.
class SessionWatchTee {
 public:
  SessionWatchTee(tui::rozadu::SessionHandle& handle, std::shared_ptr<tui::watch::Watch> watch);
  ~SessionWatchTee();
  SessionWatchTee(const SessionWatchTee&) = delete;
  SessionWatchTee& operator=(const SessionWatchTee&) = delete;

  tui::watch::Watch& watch() { return *watch_; }

 private:
  std::shared_ptr<tui::watch::Watch> watch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tovrin::app::code
