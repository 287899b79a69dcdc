// The watch page's event hub: every event of a watched task, kept so that a page
// opened late sees the task from its start, with the open pieces of streaming
// text merged, and handed live to every page that listens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::tui::watch {

/// One event written once as JSON text and shared by the replay log and every page.
using SharedText = std::shared_ptr<const std::string>;

/// How much the hub keeps and how far a page may fall behind.
struct HubLimits {
  std::uint64_t log_bytes = 64ull << 20;
  std::size_t behind = 8192;
};

// How many subscribed pages' receivers are alive, and the wake of their end.
struct StreamsOpen;

/// What a page that listens receives after its opening lines. Publishing pushes
/// here under the hub's lock; the page's route drains it.
class HubReceiver : public std::enable_shared_from_this<HubReceiver> {
 public:
  explicit HubReceiver(boost::asio::any_io_executor executor);
  ~HubReceiver();
  HubReceiver(const HubReceiver&) = delete;
  HubReceiver& operator=(const HubReceiver&) = delete;

  /// Waits until something arrived, the page fell too far behind or the hub
  /// ended; then hands everything over. Empty with `ended` true: the stream ends.
  struct Taken {
    std::vector<SharedText> texts;
    bool ended = false;
  };
  /// After `quiet` with nothing arrived, gives nothing with `ended` false (the
  /// route then sends a keep-alive). Runs on the route's executor.
  boost::asio::awaitable<Taken> take(std::chrono::milliseconds quiet);
  /// Takes what is there without waiting (for tests and the benchmark).
  Taken take_now();
  /// The route wrote `count` of the texts it took to its page.
  void written(std::size_t count);
  /// Everything pushed here was written to the page (or the stream ended).
  bool all_written();
  /// Nothing more is pushed: the route writes what is queued, then the stream ends.
  void end();

 private:
  friend class EventHub;
  void push(const SharedText& text, std::size_t behind);
  struct Wake;
  std::shared_ptr<StreamsOpen> open_;  // the hub's count, for a subscribed receiver
  std::mutex mutex_;
  std::deque<SharedText> queue_;
  std::uint64_t pushed_ = 0, written_ = 0;
  bool ended_ = false;
  std::unique_ptr<Wake> wake_;
};

/// The hub of one watched folder. Every member may be called from any thread.
class EventHub {
 public:
  explicit EventHub(HubLimits limits = {});
  /// Publishes one event: stamps `at`, writes it once, keeps it (or merges a
  /// partial) and sends it to every page that listens. Never fails. Of a step's
  /// context and context map the log keeps only the latest, which is all a page
  /// reads of them: each one names every part of the conversation again.
  void publish(nlohmann::json event);

  struct Subscription {
    std::vector<SharedText> opening;
    std::shared_ptr<HubReceiver> receiver;
  };
  /// The lines a new page gets first (hello, trimmed when set, the replay log,
  /// the open partials) and the receiver of everything published after them.
  Subscription subscribe(boost::asio::any_io_executor executor);

  /// Sets the one watcher that sees every event as it is published (stamped,
  /// before any page gets it), on the publisher's thread and outside the hub's
  /// lock; it must not publish. An empty one takes it away.
  void set_watcher(std::function<void(const nlohmann::json&)> watcher);

  /// How many pages listen now (dropped receivers are counted until the next publish).
  std::size_t listeners() const;
  /// Every page that listens was written everything published so far.
  bool all_sent() const;
  /// The task is over and its process ends next: each page's stream is written
  /// what was published, then ends, as does a page's that listens later right
  /// after its opening lines. A browser reads a stream that ended to its last
  /// byte; one cut short by the process's end may lose what it had not read yet.
  void end_streams();
  /// How many pages' streams have not ended yet (a stream has ended once its
  /// answer is done and its receiver dropped).
  std::size_t streams_open() const;
  /// Waits until every page's stream has ended (its receiver dropped) or `until`
  /// passes, waking the moment the last one ends; whether they all ended.
  /// Blocking: off the I/O threads.
  bool streams_wait_ended(std::chrono::steady_clock::time_point until) const;

 private:
  void merge_partial(nlohmann::json event);
  // One event of the replay log; `newest_only` names the kind of event of
  // which the log keeps only the latest (0: every one is kept).
  struct Logged {
    SharedText text;
    std::uint8_t newest_only = 0;
  };
  HubLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Logged> log_;
  std::uint64_t log_bytes_ = 0;
  std::uint8_t newest_in_log_ = 0;  // a bit per newest-only kind that has its event in the log
  std::vector<nlohmann::json> partials_;
  bool trimmed_ = false;
  std::vector<std::weak_ptr<HubReceiver>> receivers_;
  bool ended_ = false;  // end_streams was called
  std::shared_ptr<StreamsOpen> open_;
  std::mutex watcher_mutex_;
  std::shared_ptr<const std::function<void(const nlohmann::json&)>> watcher_;
};

/// `watch_publish`: publishes one event on the hub.
void watch_publish(EventHub& hub, nlohmann::json event);
/// `watch_subscribe`: a new page's opening lines and its live receiver.
EventHub::Subscription watch_subscribe(EventHub& hub, boost::asio::any_io_executor executor);

/// Compact JSON with members in byte order of their names, invalid UTF-8 replaced.
std::string watch_json_text(const nlohmann::json& value);

/// Appends each held partial event to `out` as its compact text, shared, in
/// the order held.
void pending_event_texts(const std::vector<nlohmann::json>& partials, std::vector<SharedText>& out);

/// One server-sent event: "data: " and the text, then a blank line.
std::string watch_sse_event(std::string_view json_text);

/// Milliseconds since 1970 now (0 before 1970).
std::uint64_t watch_now_ms();

}  // namespace tovrin::tui::watch
