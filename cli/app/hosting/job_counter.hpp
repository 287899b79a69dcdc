// The job counter: when a chat job may use this computer's engine. Jobs run in
// at most a few slots and within the engine's window; the rest wait in two
// lanes (own computers first), friends take turns by how much each has had,
// and a job the engine had no room for goes back to the head of the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::hosting {

/// How the engine's window is shared between running jobs.
enum class ContextArrangement : std::uint8_t { slots_only = 0, shared = 1, two_lanes = 2 };

/// Why a request still waits, as last recorded.
enum class WaitReason : std::uint8_t { tokens = 0, slot = 1, behind = 2, backing_off = 3, fresh = 255 };

/// The result of fitting a request to the window: what the counter reserves.
struct JobEstimate {
  std::uint64_t text = 0;      // text tokens as estimated, before correction
  std::uint64_t pictures = 0;  // picture tokens
  std::uint64_t reserve = 0;   // corrected text + pictures + 256
  std::uint32_t max_tokens = 0;
  std::uint64_t tokens() const;  // reserve + max_tokens, saturating
};

/// A prompt that can't fit: its reserve and the window.
struct FitRefusal {
  std::uint64_t reserve = 0;
  std::uint32_t context = 0;
};

/// A request waiting for a slot, and whether the counter has one for it now.
struct AdmissionNote {
  std::uint64_t others_waiting = 0;
  std::uint8_t reason = 255;
  std::uint8_t woken_by = 2;
  std::uint8_t lane = 0;
};

/// One lane as the host report reads it.
struct LaneSnapshot {
  std::optional<std::uint64_t> free;  // none under slots_only
  std::vector<std::uint64_t> running_tokens;
  std::vector<std::uint64_t> waiting_tokens;
  std::uint32_t context = 0;
  std::uint8_t lane = 2;  // 0 or 1 under two_lanes, else 2
  std::size_t running() const { return running_tokens.size(); }
};

/// The friends' counts: how much of the engine each friend has had, and the
/// last named request admitted.
struct Vtc {
  std::map<std::string, double> counts;
  std::optional<std::string> last;
};

class JobCounter;
struct GrantSlot;

/// A running job's hold on the counter. Dropping it in the running state frees
/// its slot and tokens and lets the next waiting job in. Move-only; any thread.
class Grant {
 public:
  Grant() = default;
  Grant(Grant&& other) noexcept;
  Grant& operator=(Grant&& other) noexcept;
  ~Grant();

  /// 0 running, 1 sent back to the queue, 2 busy (never admitted).
  std::uint8_t state() const { return state_; }
  bool busy() const { return state_ == 2; }
  std::uint64_t number() const { return number_; }
  std::uint64_t tokens() const { return tokens_; }
  std::uint8_t lane() const { return lane_; }
  std::int32_t retries() const { return retries_; }
  /// Releases now (as dropping does).
  void release();

 private:
  friend class JobCounter;
  std::shared_ptr<JobCounter> counter_;
  std::uint64_t number_ = 0;
  std::uint64_t tokens_ = 0;
  std::int32_t retries_ = 0;
  std::uint8_t lane_ = 0;
  std::uint8_t state_ = 2;
};

/// A queued request's handle. Awaiting it gives the grant once the counter admits
/// the job, or nothing when the counter is gone. Dropping it withdraws the request
/// (a grant already sent is released). Move-only.
class Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&& other) noexcept = default;
  Ticket& operator=(Ticket&& other) noexcept;
  ~Ticket();
  /// One waiter at a time; cancelling the wait leaves the ticket in the queue.
  Task<std::optional<Grant>> wait();

 private:
  friend class JobCounter;
  void count_ticket_drop();
  std::weak_ptr<JobCounter> counter_;
  std::shared_ptr<GrantSlot> slot_;
};

/// The counter. Made once per hosting run and shared by every job. Its lock ("count
/// lock") guards the queue, the running jobs, the notes, the friends' counts and the
/// totals; "measures lock" guards the prompt ratios; the two are never held together.
class JobCounter : public std::enable_shared_from_this<JobCounter> {
 public:
  /// `executor` runs the wake-up tasks of jobs backing off; without one nobody wakes
  /// them but the next change of the counter.
  static std::shared_ptr<JobCounter> counter_new(ContextArrangement arrangement, std::uint32_t context,
                                            std::uint32_t slots, std::optional<Executor> executor = std::nullopt);
  ~JobCounter();

  ContextArrangement arrangement() const { return arrangement_; }
  std::uint32_t context() const { return context_; }
  std::uint32_t slots() const { return slots_; }
  bool window_known() const { return arrangement_ != ContextArrangement::slots_only; }
  bool sides_apart() const { return arrangement_ == ContextArrangement::two_lanes; }
  /// The window less its reserve: N − max(N/32, 1,024), 0 when negative.
  std::uint64_t usable() const;

  /// Queues a request at the back of its lane's queue and runs the scheduler.
  Ticket count_enqueue(bool public_lane, const JobEstimate& estimate, std::optional<std::string> peer_name);
  /// The same, for a request no peer name goes with (the host report's own check).
  Ticket count_enqueue_unnamed(bool public_lane, const JobEstimate& estimate);
  /// Admits at once, or gives a grant in the busy state; nothing is queued.
  Grant count_try_admit_now(bool public_lane, const JobEstimate& estimate);
  /// Sends a running job back to the head of the queue, backing off 0.5, 1, 2 and
  /// then 4 s before it may be admitted again.
  Ticket count_requeue(Grant grant);

  /// Estimates the prompt and caps the answer so the job fits the window, writing the
  /// cap into the body ("max_tokens", and "max_completion_tokens" when present).
  std::variant<JobEstimate, FitRefusal> count_fit_max_tokens(json::Json& body);
  /// Keeps the ratio of the engine's prompt count to the estimate (estimates of at
  /// least 2,000 text tokens only).
  void count_measure_note(const JobEstimate& estimate, std::uint64_t prompt_tokens);
  /// The largest of the last 32 ratios times 1.05, held to 0.5..1.0; 1.0 without any.
  double count_measure_ratio() const;

  /// One snapshot per lane for the host report (two under two_lanes).
  std::vector<LaneSnapshot> count_lanes_snapshot() const;
  std::vector<AdmissionNote> admission_notes() const;
  std::uint64_t admitted_total() const;
  std::uint64_t requeued_total() const;
  std::uint64_t busy_total() const;
  /// What each waiting request last waited for, in queue order (for tests and reports).
  std::vector<WaitReason> waiting_reasons() const;
  std::size_t running_count() const;

  /// Replaces the friends' counts with those of the file at `path` (empty when it
  /// can't be read) and remembers the path for later writes (the first path given).
  void counts_load(const std::filesystem::path& path);
  /// Adds a positive, finite amount to the friend's count and rewrites the file.
  void counts_add(const std::string& peer_name, double amount);
  Vtc counts() const;

  /// Runs the scheduler (for a lane that was released, or 2 for none).
  void schedule(std::uint8_t released_lane = 2);

 private:
  friend class Grant;
  friend class Ticket;
  struct RunningJob {
    std::optional<std::string> peer;
    std::uint64_t number = 0;
    std::uint64_t tokens = 0;
    std::uint8_t lane = 0;
  };
  struct WaitingRequest {
    std::optional<std::string> peer;
    std::optional<std::chrono::steady_clock::time_point> not_before;
    std::uint64_t number = 0;
    std::uint64_t tokens = 0;
    std::shared_ptr<GrantSlot> slot;
    std::int32_t retries = 0;
    std::uint8_t lane = 0;
    WaitReason reason = WaitReason::fresh;
  };
  struct Delivery {
    std::shared_ptr<GrantSlot> slot;
    Grant grant;
  };

  JobCounter(ContextArrangement arrangement, std::uint32_t context, std::uint32_t slots,
             std::optional<Executor> executor);
  bool slot_free_locked(std::uint8_t lane) const;
  bool tokens_fit_locked(std::uint8_t lane, std::uint64_t tokens) const;
  Grant count_admit(std::optional<std::string> peer, std::uint64_t number, std::uint8_t lane, std::uint64_t tokens,
                     std::int32_t retries, WaitReason reason, std::uint8_t woken_by);
  std::vector<Delivery> count_schedule(std::uint8_t released_lane,
                                        std::optional<std::chrono::steady_clock::time_point>& wake);
  void schedule_and_deliver(std::unique_lock<std::mutex> lock, std::uint8_t released_lane);
  void count_guard_release(Grant& grant);
  void lift_newcomer_locked(const std::string& peer);
  /// The counts' file written with `text`, called under "count lock": at once
  /// without an executor, else on the blocking pool, one write at a time, the
  /// text handed over last written last.
  void counts_write_later(std::string text);
  void start_wakeup(std::chrono::steady_clock::time_point at);
  /// Sleeps until `at`, then, while the counter lives, clears the stored
  /// wake-up when it is still `at` and schedules again.
  static Task<void> count_wakeup_task(std::weak_ptr<JobCounter> weak, std::chrono::steady_clock::time_point at);
  /// The named public request whose friend has the least count (none counts 0;
  /// a tie goes to the one earlier in the queue), or none.
  std::optional<std::size_t> count_pick_friend() const;

  const ContextArrangement arrangement_;
  const std::uint32_t context_;
  const std::uint32_t slots_;
  const std::optional<Executor> executor_;

  mutable std::mutex count_lock_;  // "count lock"
  std::vector<RunningJob> running_;
  std::deque<WaitingRequest> waiting_;
  std::deque<AdmissionNote> notes_;
  Vtc counts_;
  std::optional<std::chrono::steady_clock::time_point> wakeup_;
  std::uint64_t next_number_ = 0;
  std::uint64_t admitted_ = 0, requeued_ = 0, busy_ = 0;
  std::optional<std::filesystem::path> counts_path_;
  bool counts_dirty_ = false;  // an admission changed `last`; the file is written once the pass ends

  struct CountsFile {
    std::mutex lock;
    std::optional<std::string> next;  // the newest text not yet written
    std::filesystem::path path;
    bool writing = false;
  };
  const std::shared_ptr<CountsFile> counts_file_ = std::make_shared<CountsFile>();

  mutable std::mutex measures_lock_;  // "measures lock"
  std::deque<double> ratios_;
};

/// The prompt's size estimate of a chat request: text tokens (the serialized
/// "messages" less inline pictures' bytes, and "tools", each divided by 3 and
/// rounded up) and the pictures' own token estimates. Never fails. Pure.
std::pair<std::uint64_t, std::uint64_t> prompt_estimate(const json::Json& body);

/// The friends' counts file as written: {"counts":{...},"last":...}, names sorted. Pure.
std::string friend_counts_text(const Vtc& counts);
/// The file read back; empty counts for anything else. Pure.
Vtc friend_counts_parse(std::string_view text);
/// The virtual-time lift for a friend returning after a break: `others` are the
/// names of the other active requests. Pure on `counts`.
void count_lift_newcomer(Vtc& counts, const std::string& peer, const std::vector<std::string>& others);

}  // namespace tovrin::app::hosting
