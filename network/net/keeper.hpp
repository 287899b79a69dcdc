// Keeping a serving endpoint reachable: the kept endpoint in a watched slot, and the
// keeper that checks it every 30 seconds and after network changes, tells the transport,
// binds again when it stops answering, and reports each turn as an event.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"

namespace tovrin::net {

struct KeeperSettings {
  std::chrono::steady_clock::duration tick_every = std::chrono::seconds(30);
  std::chrono::steady_clock::duration settle_after_change = std::chrono::seconds(2);
  std::chrono::steady_clock::duration check_within = std::chrono::seconds(5);
  std::chrono::steady_clock::duration wait_after_notify = std::chrono::seconds(3);
  std::chrono::steady_clock::duration backoff_base = std::chrono::seconds(10);
};

struct KeeperEvent {
  enum class Kind { CheckFailed, AnsweringAgain, StoppedServing, ListeningAgain, ListenFailed };
  Kind kind = Kind::CheckFailed;
  std::string message;                       // CheckFailed, ListenFailed
  bool after_change = false;                 // CheckFailed
  std::optional<std::uint16_t> port;         // AnsweringAgain, ListeningAgain
  bool new_port = false;                     // ListeningAgain
  std::chrono::steady_clock::duration retry_in{};  // ListenFailed
};

/// The keeper's events, first in first out, never blocking the sender. Any thread.
class KeeperEvents {
 public:
  void push(KeeperEvent e);
  /// The keeper has ended: once the events already pushed are taken, `next` ends
  /// at once with an error instead of waiting.
  void close();
  /// The next event; waits for one. Cancellation, or the keeper's end once every
  /// event is taken, ends the wait with an error.
  Task<Result<KeeperEvent>> next();
  /// The next event if one is waiting.
  std::optional<KeeperEvent> try_next();

 private:
  std::mutex mutex_;
  std::deque<KeeperEvent> queue_;
  bool closed_ = false;
  Watch<std::uint64_t> pushed_{0};
};

/// Reports changes of this computer's network interfaces. `next` ends at the next
/// change (true) or when the monitor has ended for good (false).
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual Task<bool> next() = 0;
};
/// The monitor of the interfaces (netlink route messages); an error when it can't start.
Result<std::shared_ptr<NetworkMonitor>> system_network_monitor(Executor executor);

/// "no answer within 5 s" (one decimal for a part of a second: "2.5").
std::string no_answer_words(std::chrono::steady_clock::duration limit);

struct KeeperTask;

/// Owned by the activity that started it.
struct KeptEndpoint {
  EndpointOptions options;  // every bind's options
  EndpointSlot current;     // the endpoint in use; replaced whole after a re-bind
  // What the endpoint serves, set by each keeper's start: an accept loop of a keeper
  // that is stopping, until its stop reaches it, serves the new keeper's table.
  std::shared_ptr<ServedTableSlot> served = std::make_shared<ServedTableSlot>();
  std::shared_ptr<KeeperTask> keeper;
};

/// A copy of the endpoint in use; it goes on working until that endpoint closes,
/// even after a re-bind replaced it in the slot.
inline NetEndpoint kept_current(const KeptEndpoint& kept) { return kept.current.get(); }
/// A subscription to the watched slot: its reader sees replacements (the
/// connection pools build on it).
inline EndpointSlot kept_subscribe(const KeptEndpoint& kept) { return kept.current; }

/// Binds once; the endpoint goes into a new watched slot. No keeper yet.
Task<Result<KeptEndpoint>> kept_endpoint_start(EndpointOptions options);
/// Starts the keeper (stopping one already running) on the caller's executor and gives
/// the receiving end of its events. `monitor` null: the system's monitor, or none when
/// it can't start.
std::shared_ptr<KeeperEvents> kept_start_keeper(KeptEndpoint& kept, ServedTable table, KeeperSettings settings = {},
                                                std::shared_ptr<NetworkMonitor> monitor = nullptr);
/// Stops the keeper and waits for it, then closes the endpoint, waiting at most 3 s.
Task<void> kept_close(KeptEndpoint kept);
/// Stops the keeper and closes the endpoint without waiting for either, for an
/// owner that goes without a turn to wait (a task dropped midway): a keeper left
/// running keeps its endpoint for the rest of the process. Any thread.
void kept_drop(const KeptEndpoint& kept);

}  // namespace tovrin::net
