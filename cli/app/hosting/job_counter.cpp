// The job counter's queue, scheduler, grants and tickets.
#include "cli/app/hosting/job_counter.hpp"

#include "base/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace tovrin::app::hosting {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t counter_sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t counter_usable(std::uint32_t context) {
  const std::uint64_t reserve = std::max<std::uint64_t>(context / 32, 1024);
  return context > reserve ? context - reserve : 0;
}

}  // namespace

// The one-shot hand-over of a grant from the scheduler to the ticket's holder.
struct GrantSlot {
  std::mutex mutex;
  std::optional<Grant> grant;
  bool receiver_closed = false;
  bool counter_gone = false;
  Watch<int> signal{0};

  bool closed() {
    std::lock_guard lock(mutex);
    return receiver_closed;
  }
  // Hands the grant over; a grant nobody waits for any more is given back (and
  // released by its drop, outside every lock).
  void deliver(Grant g) {
    std::optional<Grant> back;
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) back.emplace(std::move(g));
      else grant.emplace(std::move(g));
    }
    if (!back) signal.set(1);
  }
  void gone() {
    {
      std::lock_guard lock(mutex);
      counter_gone = true;
    }
    signal.set(2);
  }
};

std::uint64_t JobEstimate::tokens() const { return counter_sat_add(reserve, max_tokens); }

// ---- Grant ----

Grant::Grant(Grant&& other) noexcept
    : counter_(std::move(other.counter_)),
      number_(other.number_),
      tokens_(other.tokens_),
      retries_(other.retries_),
      lane_(other.lane_),
      state_(other.state_) {
  other.state_ = 2;
}

Grant& Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
    number_ = other.number_;
    tokens_ = other.tokens_;
    retries_ = other.retries_;
    lane_ = other.lane_;
    state_ = other.state_;
    other.state_ = 2;
  }
  return *this;
}

Grant::~Grant() { release(); }

void Grant::release() {
  if (state_ == 0 && counter_) {
    state_ = 2;
    auto counter = std::move(counter_);
    counter->count_guard_release(*this);
  }
  counter_.reset();
}

// ---- Ticket ----

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    count_ticket_drop();
    counter_ = std::move(other.counter_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Ticket::~Ticket() { count_ticket_drop(); }

void Ticket::count_ticket_drop() {
  if (!slot_) return;
  std::optional<Grant> sent;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_closed = true;
    sent = std::move(slot_->grant);
    slot_->grant.reset();
  }
  slot_.reset();
  sent.reset();  // a grant sent but not taken is released here
  if (auto counter = counter_.lock()) counter->schedule(2);
  counter_.reset();
}

Task<std::optional<Grant>> Ticket::wait() {
  if (!slot_) co_return std::nullopt;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(slot_->mutex);
      if (slot_->grant) {
        std::optional<Grant> out = std::move(slot_->grant);
        slot_->grant.reset();
        co_return out;
      }
      if (slot_->counter_gone) co_return std::nullopt;
      seen = slot_->signal.version();
    }
    auto woke = co_await slot_->signal.changed(seen);
    if (!woke) co_return std::nullopt;
  }
}

// ---- JobCounter ----

JobCounter::JobCounter(ContextArrangement arrangement, std::uint32_t context, std::uint32_t slots,
                       std::optional<Executor> executor)
    : arrangement_(arrangement), context_(context), slots_(std::max<std::uint32_t>(slots, 1)), executor_(executor) {}

std::shared_ptr<JobCounter> JobCounter::counter_new(ContextArrangement arrangement, std::uint32_t context,
                                               std::uint32_t slots, std::optional<Executor> executor) {
  return std::shared_ptr<JobCounter>(new JobCounter(arrangement, context, slots, std::move(executor)));
}

JobCounter::~JobCounter() {
  for (auto& w : waiting_) w.slot->gone();
}

std::uint64_t JobCounter::usable() const { return counter_usable(context_); }

bool JobCounter::slot_free_locked(std::uint8_t lane) const {
  if (arrangement_ != ContextArrangement::two_lanes) return running_.size() < slots_;
  const bool other_runs = std::any_of(running_.begin(), running_.end(), [&](const RunningJob& r) { return r.lane != lane; });
  return running_.size() + (other_runs ? 0 : 1) < slots_;
}

bool JobCounter::tokens_fit_locked(std::uint8_t lane, std::uint64_t tokens) const {
  if (arrangement_ == ContextArrangement::slots_only) return true;
  std::uint64_t held = 0;
  for (const auto& r : running_)
    if (arrangement_ == ContextArrangement::shared || r.lane == lane) held = counter_sat_add(held, r.tokens);
  const std::uint64_t room = usable() > held ? usable() - held : 0;
  return tokens <= room;
}

Grant JobCounter::count_admit(std::optional<std::string> peer, std::uint64_t number, std::uint8_t lane,
                               std::uint64_t tokens, std::int32_t retries, WaitReason reason, std::uint8_t woken_by) {
  if (peer) {
    counts_.last = *peer;
    counts_dirty_ = true;
  }
  running_.push_back({peer, number, tokens, lane});
  ++admitted_;
  std::uint64_t others = 0;
  for (const auto& w : waiting_)
    if (w.lane != lane) ++others;
  notes_.push_back({others, static_cast<std::uint8_t>(reason), woken_by, lane});
  while (notes_.size() > 4096) notes_.pop_front();
  Grant g;
  g.counter_ = shared_from_this();
  g.number_ = number;
  g.tokens_ = tokens;
  g.retries_ = retries;
  g.lane_ = lane;
  g.state_ = 0;
  return g;
}

std::vector<JobCounter::Delivery> JobCounter::count_schedule(std::uint8_t released_lane,
                                                              std::optional<Clock::time_point>& wake) {
  std::vector<Delivery> out;
  const auto now = Clock::now();
  for (;;) {
    std::erase_if(waiting_, [](WaitingRequest& w) { return w.slot->closed(); });
    std::optional<std::size_t> priv, pub_unnamed, pub_friend;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const WaitingRequest& w = waiting_[i];
      if (w.lane == 0) {
        if (!priv) priv = i;
      } else if (!w.peer) {
        if (!pub_unnamed) pub_unnamed = i;
      }
    }
    // At most one friend's job runs at a time.
    const bool friend_runs = std::any_of(running_.begin(), running_.end(), [](const RunningJob& r) { return r.peer; });
    if (!friend_runs) pub_friend = count_pick_friend();
    std::optional<std::size_t> pub = pub_unnamed;
    if (pub_friend && (!pub || *pub_friend < *pub)) pub = pub_friend;
    std::vector<std::size_t> candidates;
    if (arrangement_ == ContextArrangement::two_lanes) {
      if (priv) candidates.push_back(*priv);
      if (pub) candidates.push_back(*pub);
    } else if (priv) {
      candidates.push_back(*priv);
    } else if (pub) {
      candidates.push_back(*pub);
    }
    for (std::size_t i = 0; i < waiting_.size(); ++i)
      if (std::find(candidates.begin(), candidates.end(), i) == candidates.end()) waiting_[i].reason = WaitReason::behind;
    std::optional<Clock::time_point> earliest;
    bool admitted = false;
    for (std::size_t c : candidates) {
      WaitingRequest& w = waiting_[c];
      if (w.not_before && *w.not_before > now) {
        w.reason = WaitReason::backing_off;
        if (!earliest || *w.not_before < *earliest) earliest = w.not_before;
        continue;
      }
      if (!slot_free_locked(w.lane)) {
        w.reason = WaitReason::slot;
        continue;
      }
      if (!tokens_fit_locked(w.lane, w.tokens)) {
        w.reason = WaitReason::tokens;
        continue;
      }
      WaitingRequest taken = std::move(w);
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(c));
      const std::uint8_t woken_by = taken.reason == WaitReason::fresh ? 2 : released_lane;
      Grant g = count_admit(taken.peer, taken.number, taken.lane, taken.tokens, taken.retries, taken.reason, woken_by);
      out.push_back({taken.slot, std::move(g)});
      admitted = true;
      break;
    }
    if (admitted) continue;
    if (earliest && (!wakeup_ || *earliest < *wakeup_ || *wakeup_ <= now)) {
      wakeup_ = earliest;
      wake = earliest;
    }
    return out;
  }
}

std::optional<std::size_t> JobCounter::count_pick_friend() const {
  std::optional<std::size_t> pick;
  double least = 0;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const WaitingRequest& w = waiting_[i];
    if (w.lane == 0 || !w.peer) continue;
    auto c = counts_.counts.find(*w.peer);
    const double count = c == counts_.counts.end() ? 0.0 : c->second;
    if (!pick || std::strong_order(count, least) < 0) {
      pick = i;
      least = count;
    }
  }
  return pick;
}

void JobCounter::schedule_and_deliver(std::unique_lock<std::mutex> lock, std::uint8_t released_lane) {
  std::optional<Clock::time_point> wake;
  auto deliveries = count_schedule(released_lane, wake);
  // Handed to the writer under the lock, so the texts reach the file in the
  // order the counts changed.
  if (std::exchange(counts_dirty_, false) && counts_path_) counts_write_later(friend_counts_text(counts_));
  lock.unlock();
  if (wake) start_wakeup(*wake);
  for (auto& d : deliveries) d.slot->deliver(std::move(d.grant));
}

void JobCounter::schedule(std::uint8_t released_lane) {
  schedule_and_deliver(std::unique_lock(count_lock_), released_lane);
}

void JobCounter::counts_write_later(std::string text) {
  if (!counts_path_) return;
  if (!executor_) {
    (void)files::write_file_atomic(*counts_path_, text);
    return;
  }
  {
    std::lock_guard lock(counts_file_->lock);
    counts_file_->next = std::move(text);
    counts_file_->path = *counts_path_;
    if (counts_file_->writing) return;
    counts_file_->writing = true;
  }
  auto writer = [](std::shared_ptr<CountsFile> file) -> Task<void> {
    // Written whole by rename; a failure leaves the counts in memory as they are.
    auto write_next = [file]() -> bool {
      std::string text;
      std::filesystem::path path;
      {
        std::lock_guard lock(file->lock);
        if (!file->next) {
          file->writing = false;
          return false;
        }
        text = std::move(*file->next);
        file->next.reset();
        path = file->path;
      }
      (void)files::write_file_atomic(path, text);
      return true;
    };
    while (co_await run_blocking(write_next)) {
    }
  };
  boost::asio::co_spawn(*executor_, writer(counts_file_), boost::asio::detached);
}

Task<void> JobCounter::count_wakeup_task(std::weak_ptr<JobCounter> weak, Clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
  auto counter = weak.lock();
  if (!counter) co_return;
  std::unique_lock lock(counter->count_lock_);
  if (counter->wakeup_ == at) counter->wakeup_.reset();
  counter->schedule_and_deliver(std::move(lock), 2);
}

void JobCounter::start_wakeup(Clock::time_point at) {
  if (!executor_) return;
  boost::asio::co_spawn(*executor_, count_wakeup_task(weak_from_this(), at), boost::asio::detached);
}

void JobCounter::count_guard_release(Grant& grant) {
  std::unique_lock lock(count_lock_);
  std::erase_if(running_, [&](const RunningJob& r) { return r.number == grant.number_; });
  for (auto& w : waiting_) w.not_before.reset();
  schedule_and_deliver(std::move(lock), grant.lane_);
}

void JobCounter::lift_newcomer_locked(const std::string& peer) {
  std::vector<std::string> others;
  for (const auto& r : running_)
    if (r.peer && *r.peer != peer) others.push_back(*r.peer);
  for (const auto& w : waiting_)
    if (w.peer && *w.peer != peer) others.push_back(*w.peer);
  count_lift_newcomer(counts_, peer, others);
}

Ticket JobCounter::count_enqueue_unnamed(bool public_lane, const JobEstimate& estimate) {
  return count_enqueue(public_lane, estimate, std::nullopt);
}

Ticket JobCounter::count_enqueue(bool public_lane, const JobEstimate& estimate, std::optional<std::string> peer_name) {
  auto slot = std::make_shared<GrantSlot>();
  std::unique_lock lock(count_lock_);
  if (peer_name) {
    const bool active =
        std::any_of(running_.begin(), running_.end(), [&](const RunningJob& r) { return r.peer == peer_name; }) ||
        std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingRequest& w) { return w.peer == peer_name; });
    if (!active) lift_newcomer_locked(*peer_name);
  }
  WaitingRequest w;
  w.peer = std::move(peer_name);
  w.number = ++next_number_;
  w.tokens = estimate.tokens();
  w.slot = slot;
  w.lane = public_lane ? 1 : 0;
  waiting_.push_back(std::move(w));
  schedule_and_deliver(std::move(lock), 2);
  Ticket t;
  t.counter_ = weak_from_this();
  t.slot_ = std::move(slot);
  return t;
}

Grant JobCounter::count_try_admit_now(bool public_lane, const JobEstimate& estimate) {
  const std::uint8_t lane = public_lane ? 1 : 0;
  std::lock_guard lock(count_lock_);
  const bool queue_ahead = std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingRequest& w) {
    return w.lane == lane || (arrangement_ != ContextArrangement::two_lanes && w.lane == 0);
  });
  if (!queue_ahead && slot_free_locked(lane) && tokens_fit_locked(lane, estimate.tokens()))
    return count_admit(std::nullopt, ++next_number_, lane, estimate.tokens(), 0, WaitReason::fresh, 2);
  ++busy_;
  Grant busy;
  busy.lane_ = lane;
  busy.tokens_ = estimate.tokens();
  return busy;
}

Ticket JobCounter::count_requeue(Grant grant) {
  grant.state_ = 1;
  const int k = std::min(grant.retries_ + 1, 8);
  const auto back_off = std::min<Clock::duration>(std::chrono::milliseconds(250) * (1LL << k), std::chrono::seconds(4));
  auto slot = std::make_shared<GrantSlot>();
  std::unique_lock lock(count_lock_);
  std::optional<std::string> peer;
  auto it = std::find_if(running_.begin(), running_.end(), [&](const RunningJob& r) { return r.number == grant.number_; });
  if (it != running_.end()) {
    peer = it->peer;
    running_.erase(it);
  }
  ++requeued_;
  WaitingRequest w;
  w.peer = std::move(peer);
  w.not_before = Clock::now() + back_off;
  w.number = grant.number_;
  w.tokens = grant.tokens_;
  w.slot = slot;
  w.retries = grant.retries_ + 1;
  w.lane = grant.lane_;
  w.reason = WaitReason::backing_off;
  waiting_.push_front(std::move(w));
  schedule_and_deliver(std::move(lock), 2);
  Ticket t;
  t.counter_ = weak_from_this();
  t.slot_ = std::move(slot);
  return t;
}

std::vector<LaneSnapshot> JobCounter::count_lanes_snapshot() const {
  std::lock_guard lock(count_lock_);
  const bool apart = arrangement_ == ContextArrangement::two_lanes;
  std::vector<LaneSnapshot> out;
  for (std::uint8_t lane = 0; lane < (apart ? 2 : 1); ++lane) {
    LaneSnapshot s;
    s.context = context_;
    s.lane = apart ? lane : 2;
    std::uint64_t held = 0;
    for (const auto& r : running_)
      if (!apart || r.lane == lane) {
        s.running_tokens.push_back(r.tokens);
        held = counter_sat_add(held, r.tokens);
      }
    for (const auto& w : waiting_)
      if (!apart || w.lane == lane) s.waiting_tokens.push_back(w.tokens);
    if (arrangement_ != ContextArrangement::slots_only) s.free = usable() > held ? usable() - held : 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<AdmissionNote> JobCounter::admission_notes() const {
  std::lock_guard lock(count_lock_);
  return {notes_.begin(), notes_.end()};
}
std::uint64_t JobCounter::admitted_total() const {
  std::lock_guard lock(count_lock_);
  return admitted_;
}
std::uint64_t JobCounter::requeued_total() const {
  std::lock_guard lock(count_lock_);
  return requeued_;
}
std::uint64_t JobCounter::busy_total() const {
  std::lock_guard lock(count_lock_);
  return busy_;
}
std::vector<WaitReason> JobCounter::waiting_reasons() const {
  std::lock_guard lock(count_lock_);
  std::vector<WaitReason> out;
  for (const auto& w : waiting_) out.push_back(w.reason);
  return out;
}
std::size_t JobCounter::running_count() const {
  std::lock_guard lock(count_lock_);
  return running_.size();
}

}  // namespace tovrin::app::hosting
