// The page's feed of a watched run.
#include "cli/app/code/run_watch.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "base/http_server.hpp"
#include "cli/app/code/watch_page.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/tui/watch/watch_server.hpp"

namespace tovrin::app::code {

namespace rz = tui::rozadu;

RunWatchFeed::RunWatchFeed(std::shared_ptr<tui::watch::Watch> watch) : watch_(std::move(watch)) {
  auto [to, from] = rz::queue_new<Item>();
  to_.emplace(std::move(to));
  thread_ = std::thread([watch = watch_, from = std::move(from)]() mutable {
    pthread_setname_np(pthread_self(), "tovrin-watch");
    WatchPageState page;
    if (!watch->folder().empty()) page.folder = watch->folder();
    for (;;) {
      std::optional<Item> item;
      if (from.receive_for(item, std::chrono::seconds(1)) == rz::Received::Closed) return;
      if (!item) continue;
      if (auto message = watch_page_events(page, item->first, item->second))
        tui::watch::watch_publish(watch->hub(), std::move(*message));
    }
  });
}

RunWatchFeed::~RunWatchFeed() {
  {
    std::lock_guard held(lock_);
    to_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

void RunWatchFeed::offer(rz::WorkerEvent event) {
  std::lock_guard held(lock_);
  if (to_) (void)to_->send(Item{std::move(event), tui::watch::watch_now_ms()});
}

void RunWatchFeed::offer_status(const agent::TurnState& state) {
  offer(rz::worker_events::Settings{rz::session_status_facts(state)});
}

void RunWatchFeed::offer_status_after_step(const agent::TurnState& state) {
  offer(rz::worker_events::Settings{rz::session_status_facts(state, agent::shaped_pinned_last(state))});
}

void RunWatchFeed::finish() {
  offer(rz::worker_events::TurnClosed{});
  {
    std::lock_guard held(lock_);
    to_.reset();
  }
  if (thread_.joinable()) thread_.join();
  // The run's process ends next: the open pages' streams are written the rest
  // and then end, so that each browser reads them whole before the process goes
  // (a stream cut short loses what the browser had not read yet). A page that
  // stops reading is waited for as long as the server waits for any one write.
  tui::watch::EventHub& hub = watch_->hub();
  hub.end_streams();
  (void)hub.streams_wait_ended(std::chrono::steady_clock::now() + http::ServerOptions().write_limit);
}

struct RunWatchedPrinter::Keeping {
  tui::watch::VersionKeeper keeper;
  std::atomic<std::uint32_t> step{0};
  explicit Keeping(std::shared_ptr<tui::watch::Watch> w) : keeper(std::move(w)) {}
};

RunWatchedPrinter::RunWatchedPrinter(std::shared_ptr<tui::watch::Watch> watch, std::shared_ptr<RunWatchFeed> feed,
                                     std::shared_ptr<RunEventPrinter> printer)
    : feed_(std::move(feed)), printer_(std::move(printer)), keeping_(std::make_unique<Keeping>(std::move(watch))) {}

RunWatchedPrinter::~RunWatchedPrinter() = default;

void run_event_printer_watched(RunWatchedPrinter& watched, const agent::Event& event) {
  RunWatchedPrinter::Keeping& keeping = *watched.keeping_;
  watched.feed_->offer(rz::worker_events::Turn{event});
  if (const auto* started = std::get_if<agent::events::StepStarted>(&event)) keeping.step = started->step;
  run_event_printer(*watched.printer_, event);
  // The files are read on the keeper's thread, as the turn's I/O thread reads none.
  if (const auto* edit = std::get_if<agent::events::Edit>(&event)) keeping.keeper.offer(edit->path, keeping.step);
  if (std::holds_alternative<agent::events::CommandRan>(event) || std::holds_alternative<agent::events::StepDone>(event))
    keeping.keeper.scan(keeping.step);
}

agent::EventSink watch_run_feed(std::shared_ptr<tui::watch::Watch> watch, std::shared_ptr<RunWatchFeed> feed,
                                std::shared_ptr<RunEventPrinter> printer) {
  return RunWatchedPrinterSink(std::make_shared<RunWatchedPrinter>(std::move(watch), std::move(feed), std::move(printer)));
}

std::shared_ptr<const agent::StepEventSink> run_watch_step_events(std::shared_ptr<RunWatchFeed> feed) {
  return std::make_shared<const agent::StepEventSink>([feed = std::move(feed)](const agent::StepEvent& e) {
    feed->offer(rz::worker_events::Stream{rz::stream_piece_of(e)});
  });
}

}  // namespace tovrin::app::code
