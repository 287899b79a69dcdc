// The watch page of a full-screen session: the thread "tovrin-watch" between
// the session's worker and its screen, which hands every turn event to the
// page, unchanged and in the screen's order: before the screen gets the
// message (a card is on the page before the screen can answer it), except the
// turn's answer, which the page gets right after the screen (before anything
// that follows it), as its page form takes a while to make; and the tap
// on the screen's commands, which tells the page the person's own messages
// and commands before the worker gets them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <thread>

#include "cli/app/code/watch_page.hpp"
#include "cli/session/worker/worker.hpp"

namespace tovrin::tui::watch {
class EventHub;
class PageWatcher;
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
  std::thread tap_;
};

/// Feeds one worker message to the page: its page event (published), and by
/// the turn event it carries the step's number, the file it edited offered to
/// the kept versions, or the pages scan after a command or a step.
void watch_feed_message(WatchPageState& page, tui::watch::PageWatcher& pages, tui::watch::EventHub& hub,
                        const tui::rozadu::WorkerEvent& message, std::uint64_t now_ms);

/// Puts the watch between the session's worker and its screen, once, right
/// after the worker started: the thread "tovrin-watch" and the tap on the
/// screen's commands. Dropping what it gives takes both out.
std::unique_ptr<SessionWatchTee> watch_start_for_code(std::shared_ptr<tui::watch::Watch> watch,
                                                      tui::rozadu::SessionHandle& handle);

/// The page event of one of the screen's commands: the person's message
/// ("you", joining the running step for a queued one) or own command
/// ("shell"), looked for inside a batch too; nothing for the rest.
std::optional<nlohmann::json> watch_command_event(const tui::rozadu::SessionCommand& command);

/// The card answer a command carries, looked for inside a batch too.
std::optional<tui::rozadu::CardAnswer> watch_command_answer(const tui::rozadu::SessionCommand& command);

}  // namespace tovrin::app::code
