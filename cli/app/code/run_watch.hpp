// The watch page of a run (`--run --watch`): the run's records, its streamed
// pieces and its status made into the page's messages, in the run's order, on
// a thread of their own ("tovrin-watch"), which also reads the changed files
// an edit's lines are coloured from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cli/agent/turn/state.hpp"
#include "cli/app/code/run_printer.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::watch {
class Watch;
}

namespace tovrin::app::code {

class RunWatchFeed {
 public:
  explicit RunWatchFeed(std::shared_ptr<tui::watch::Watch> watch);
  /// Blocking: what was offered reaches the page first. Drop it off the I/O threads.
  ~RunWatchFeed();
  RunWatchFeed(const RunWatchFeed&) = delete;
  RunWatchFeed& operator=(const RunWatchFeed&) = delete;

  /// One message as the worker would send it to a screen, stamped now. Any
  /// thread; never waits.
  void offer(tui::rozadu::WorkerEvent event);
  /// The task's status now (mode, thinking, budget, spent, window, next request).
  /// Reads the pinned files: blocking, off the runtime's threads.
  void offer_status(const agent::TurnState& state);
  /// The same after a step, from the turn's own thread: the pinned files counted as
  /// the step's build read them, so no file is read.
  void offer_status_after_step(const agent::TurnState& state);
  /// The run is over: idle goes to the page, and the call returns once every
  /// page's stream has been written everything and has ended (a page that stops
  /// reading is waited for as long as the server waits for one write). Blocking.
  void finish();

 private:
  using Item = std::pair<tui::rozadu::WorkerEvent, std::uint64_t>;
  std::shared_ptr<tui::watch::Watch> watch_;
  std::mutex lock_;  // over `to_`, which `finish` drops
  std::optional<tui::rozadu::QueueSender<Item>> to_;
  std::thread thread_;
};

/// What a watched run's sink holds: the page's feed, the run's printer, and
/// the keeper of the web files the run writes (kept as versions, and its pages
/// looked for, on the keeper's thread).
class RunWatchedPrinter {
 public:
  RunWatchedPrinter(std::shared_ptr<tui::watch::Watch> watch, std::shared_ptr<RunWatchFeed> feed,
                    std::shared_ptr<RunEventPrinter> printer);
  ~RunWatchedPrinter();
  RunWatchedPrinter(const RunWatchedPrinter&) = delete;
  RunWatchedPrinter& operator=(const RunWatchedPrinter&) = delete;

 private:
  friend void run_event_printer_watched(RunWatchedPrinter& watched, const agent::Event& event);
  struct Keeping;
  std::shared_ptr<RunWatchFeed> feed_;
  std::shared_ptr<RunEventPrinter> printer_;
  std::unique_ptr<Keeping> keeping_;
};

/// Hands a copy of the event to the page's feed, then prints the event with
/// `run_event_printer`. Runs on the turn's I/O thread and reads no file.
void run_event_printer_watched(RunWatchedPrinter& watched, const agent::Event& event);

/// The event sink of a watched run, as `RunPrinterSink` is of a run: called,
/// it hands on and prints the event and keeps the watched printer, which goes
/// with the sink's last holder.
class RunWatchedPrinterSink {
 public:
  explicit RunWatchedPrinterSink(std::shared_ptr<RunWatchedPrinter> watched) : watched_(std::move(watched)) {}
  void operator()(agent::Event event) { run_event_printer_watched(*watched_, event); }

 private:
  std::shared_ptr<RunWatchedPrinter> watched_;
};

/// `watch_run_feed`: the run's own event callback (its printer) wrapped for its
/// page: each turn event goes to the page's feed, and its web files to the
/// keeper, before the printer prints it.
agent::EventSink watch_run_feed(std::shared_ptr<tui::watch::Watch> watch, std::shared_ptr<RunWatchFeed> feed,
                                std::shared_ptr<RunEventPrinter> printer);

/// The sink of a run's streamed pieces for its page.
std::shared_ptr<const agent::StepEventSink> run_watch_step_events(std::shared_ptr<RunWatchFeed> feed);

}  // namespace tovrin::app::code
