// A group job's answer relayed line by line from the computer answering it,
// carried on to the next computer when that one fails, and the job itself:
// its candidates, its plan and the tries of an answer that isn't streamed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/http_types.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/proxy/chunk_tree.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::groups {

using json::Json;

namespace {

// A queue between two tasks: the writer waits while it holds `cap` items, the
// reader while it is empty; either side may go away.
template <class T>
class PoolQueue {
 public:
  explicit PoolQueue(std::size_t cap) : cap_(cap) {}
  /// False once the reader has gone. With `join`, an item is first offered to the
  /// last one waiting (`join(last, item)` true: taken into it, no room used).
  template <class Join = std::nullptr_t>
  Task<bool> push(T item, Join join = nullptr) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(m_);
        if (reader_gone_) co_return false;
        if constexpr (!std::is_same_v<Join, std::nullptr_t>) {
          if (!items_.empty() && join(items_.back(), item)) break;
        }
        if (items_.size() < cap_) {
          items_.push_back(std::move(item));
          break;
        }
        seen = bump_.version();
      }
      if (!co_await bump_.changed(seen)) co_return false;
    }
    bump_.update([](std::uint64_t& v) { ++v; });
    co_return true;
  }
  /// The next item, or none when the writer has gone and nothing is left.
  Task<std::optional<T>> pop() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      std::uint64_t seen;
      {
        std::lock_guard lock(m_);
        if (!items_.empty()) continue;
        if (writer_gone_) co_return std::nullopt;
        seen = bump_.version();
      }
      if (!co_await bump_.changed(seen)) co_return std::nullopt;
    }
  }
  std::optional<T> try_pop() {
    return try_pop_if([](const T&) { return true; });
  }
  /// The first item when `pred(item)` holds for it.
  template <class Pred>
  std::optional<T> try_pop_if(Pred pred) {
    std::optional<T> out;
    {
      std::lock_guard lock(m_);
      if (items_.empty() || !pred(items_.front())) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
    }
    bump_.update([](std::uint64_t& v) { ++v; });
    return out;
  }
  /// Ends with true when a poke came while nothing was there (the poke is taken),
  /// false when an item is there or the writer has gone.
  Task<Result<bool>> readable_or_poked() {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(m_);
        if (!items_.empty() || writer_gone_) co_return false;
        if (poked_) {
          poked_ = false;
          co_return true;
        }
        seen = bump_.version();
      }
      auto woke = co_await bump_.changed(seen);
      if (!woke) co_return std::unexpected(std::move(woke).error());
    }
  }
  /// Wakes the reader of `readable_or_poked`.
  void poke() {
    {
      std::lock_guard lock(m_);
      poked_ = true;
    }
    bump_.update([](std::uint64_t& v) { ++v; });
  }
  void writer_done() {
    {
      std::lock_guard lock(m_);
      writer_gone_ = true;
    }
    bump_.update([](std::uint64_t& v) { ++v; });
  }
  void reader_done() {
    {
      std::lock_guard lock(m_);
      reader_gone_ = true;
      items_.clear();
    }
    bump_.update([](std::uint64_t& v) { ++v; });
  }

 private:
  std::size_t cap_;
  std::mutex m_;
  std::deque<T> items_;
  bool writer_gone_ = false, reader_gone_ = false, poked_ = false;
  Watch<std::uint64_t> bump_{0};
};

using AnswerQueue = PoolQueue<std::string>;

// The reader's end of the answer: dropping it tells the relay nobody reads.
struct AnswerReader {
  std::shared_ptr<AnswerQueue> queue;
  ~AnswerReader() {
    if (queue) queue->reader_done();
  }
};

// The most one read of the answer gathers of what is already waiting.
constexpr std::size_t kAnswerGather = 64 * 1024;

Task<Result<std::optional<std::string>>> pool_answer_next(std::shared_ptr<AnswerReader> reader) {
  auto item = co_await reader->queue->pop();
  // What else is waiting goes with it: one write to the caller for all of it.
  while (item && item->size() < kAnswerGather) {
    auto more = reader->queue->try_pop();
    if (!more) break;
    *item += *more;
  }
  co_return item;
}

places::ChunkSource pool_answer_source(std::shared_ptr<AnswerQueue> queue) {
  auto reader = std::make_shared<AnswerReader>();
  reader->queue = std::move(queue);
  return [reader] { return pool_answer_next(reader); };
}

places::ChunkSource answer_once(std::string bytes) {
  auto left = std::make_shared<std::optional<std::string>>(std::move(bytes));
  return [left]() -> Task<Result<std::optional<std::string>>> {
    std::optional<std::string> out = std::move(*left);
    left->reset();
    co_return out;
  };
}

// One frame of a body as the pump read it.
struct BodyFrame {
  enum class Kind { data, end, error } kind = Kind::data;
  std::string bytes;  // the data, or the error's words
};

// Lines the caller hasn't come for yet go out with those before them.
bool pool_join_text(std::string& last, std::string& next) {
  if (last.size() >= kAnswerGather) return false;
  last += next;
  return true;
}

// What the body brings while the relay hasn't come for it is read as one frame:
// the relay's work, and its write to the caller, go a frame, not a piece.
bool pool_join_frames(BodyFrame& last, BodyFrame& next) {
  if (last.kind != BodyFrame::Kind::data || next.kind != BodyFrame::Kind::data || last.bytes.size() >= kAnswerGather)
    return false;
  last.bytes += next.bytes;
  return true;
}

// Reads a body into a small queue until its end, an error, or the reader's end.
Task<Result<bool>> pool_body_reads(places::ChunkSource& body, PoolQueue<BodyFrame>& out) {
  for (;;) {
    auto piece = co_await body();
    BodyFrame f;
    if (!piece) f = {BodyFrame::Kind::error, piece.error().text()};
    else if (!*piece) f = {BodyFrame::Kind::end, {}};
    else f = {BodyFrame::Kind::data, std::move(**piece)};
    const bool last = f.kind != BodyFrame::Kind::data;
    if (!co_await out.push(std::move(f), pool_join_frames) || last) co_return true;
  }
}

// The pump: the reads above until their end or the stop. The stop is raced once
// for the whole body, not once a read: a read is the hot path of every answer.
Task<void> pool_body_pump(places::ChunkSource body, std::shared_ptr<PoolQueue<BodyFrame>> out, StopSignal stop) {
  (void)co_await until_stopped(pool_body_reads(body, *out), stop);
  out->writer_done();
}

// The one message of the head.
struct JobHead {
  enum class Kind { none, started, refused, failed, closed } kind = Kind::none;
  std::uint16_t status = 0;
  std::string bytes;  // the refusal's body, or the failure's sentence
};

std::string pool_host_answered(int status, std::string_view body) {
  return fmt::format("a host in the private group answered {}: {}", places::status_words(status),
                     api_error_text(to_valid_utf8(body)));
}

// Everything the relay owns for one streamed job.
struct Relay {
  OpenGrove grove;
  Json request;
  std::vector<Candidate> candidates;
  Plan plan;
  JobShape shape;
  JobKind kind = kJobAsk;
  std::shared_ptr<AnswerQueue> answer;
  Watch<JobHead> head;
  bool head_sent = false;

  std::vector<std::size_t> tried, found_again;
  std::string partial;
  std::uint64_t pieces_written = 0, chunks_written = 0, moves = 0;
  std::string last_error = "no computer in the private group answered";
  std::optional<std::string> error_line;
  std::size_t current = 0;
  std::uint32_t attempt = 1;
  bool found_elsewhere = false;
};

struct AnswerSoFar {
  std::string text;
  std::uint64_t pieces = 0, chunks = 0;
  bool got_delta = false, tool_calls = false, finished = false;
};

struct Outcome {
  enum class Kind { done, client_gone, move, failed } kind = Kind::done;
  std::optional<Plan> plan;
  bool retry = false;
  std::string message;
  std::optional<std::string> error_line;
};

void pool_send_head(Relay& r, JobHead head) {
  if (r.head_sent) return;
  r.head_sent = true;
  r.head.set(std::move(head));
}

std::vector<std::size_t> pool_keep_continuers(const std::vector<std::size_t>& order, RoutingState& grove,
                                              const std::vector<Candidate>& candidates) {
  std::vector<std::size_t> kept;
  for (std::size_t i : order)
    if (pool_continues(*grove.pool, candidates[i].node)) kept.push_back(i);
  return kept;
}

// When the relay must look at the time next (the member's silence running out, or
// the next tick while the answer hasn't begun) is a watch of the moment, which
// only ever moves later.
using RelayDue = Watch<std::chrono::steady_clock::time_point>;

// Pokes the relay's queue once the moment it must look has come, then waits for
// the relay to name its next one. One timer for the attempt, not one a wait: the
// relay waits for its frames without a timer of its own.
Task<void> pool_relay_alarm(RelayDue due, std::shared_ptr<PoolQueue<BodyFrame>> frames, StopSignal stop) {
  for (;;) {
    const std::uint64_t seen = due.version();
    const auto at = due.get();
    const auto now = std::chrono::steady_clock::now();
    if (at <= now) {
      // The poke stays until the relay takes it; the relay sets the next moment
      // before it waits again.
      frames->poke();
      if (!co_await until_stopped(due.changed(seen), stop)) co_return;
      continue;
    }
    if (!co_await until_stopped(sleep_for(at - now), stop)) co_return;
  }
}

// Relays one accepted attempt's body until its outcome.
Task<Outcome> pool_relay_body(Relay& r, places::ChunkSource body, bool from_host, const std::string& job, AnswerSoFar& so_far) {
  auto frames = std::make_shared<PoolQueue<BodyFrame>>(4);
  StopSignal stop_pump;
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, pool_body_pump(std::move(body), frames, stop_pump),
                        boost::asio::detached);
  struct StopOnExit {
    StopSignal s;
    std::shared_ptr<PoolQueue<BodyFrame>> q;
    ~StopOnExit() {
      s.request();
      q->reader_done();
    }
  } stop_on_exit{stop_pump, frames};
  const auto silence = from_host ? std::chrono::seconds(4) : std::chrono::seconds(86400);
  auto last_activity = std::chrono::steady_clock::now();
  auto next_tick = last_activity + std::chrono::seconds(2);
  RelayDue due{next_tick};
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, pool_relay_alarm(due, frames, stop_pump),
                        boost::asio::detached);
  std::string buffer;
  proxy::ChunkTree tree;  // each line's reading, its room kept from line to line
  for (;;) {
    const bool ticking = r.moves < 3 && !so_far.got_delta;
    auto until = last_activity + silence;
    if (ticking && next_tick < until) until = next_tick;
    std::optional<BodyFrame> frame = frames->try_pop();
    if (!frame) {
      // Nothing waiting: the alarm pokes the queue once `until` has come.
      due.set(until);
      auto woke = std::chrono::steady_clock::now() >= until ? Result<bool>(true) : co_await frames->readable_or_poked();
      // Only a cancelled wait fails: the job's caller is going.
      if (!woke) co_return Outcome{Outcome::Kind::client_gone, std::nullopt, false, {}, std::nullopt};
      if (*woke) {
        const auto at = std::chrono::steady_clock::now();
        if (at >= last_activity + silence)
          co_return Outcome{Outcome::Kind::failed, std::nullopt, true, "the computer answering went silent", std::nullopt};
        if (ticking && at >= next_tick) {
          next_tick += std::chrono::seconds(2);
          const auto refresh_began = std::chrono::steady_clock::now();
          co_await pool_refresh(r.grove, r.candidates, true);
          // Asking for reports is this side's work: its time is no silence of the member's.
          last_activity += std::chrono::steady_clock::now() - refresh_began;
          auto left = pool_waiting_left(*r.grove->pool, r.candidates[r.current].node, job);
          if (!left) continue;
          std::vector<std::size_t> excluded = r.tried;
          excluded.push_back(r.current);
          auto fresh = pool_plan(*r.grove, r.candidates, r.shape, r.kind, excluded);
          if (auto* plan = std::get_if<Plan>(&fresh); plan && !plan->order.empty()) {
            if (const auto* ready_estimate = std::get_if<Ready>(&plan->estimates[plan->order.front()]);
                ready_estimate && ready_estimate->total() < 0.8 * *left)
              co_return Outcome{Outcome::Kind::move, std::move(*plan), false, {}, std::nullopt};
          }
        }
        continue;
      }
      frame = frames->try_pop();
    }
    if (!frame) co_return Outcome{Outcome::Kind::failed, std::nullopt, true,
                                  "the computer answering stopped before the answer's end", std::nullopt};
    if (frame->kind == BodyFrame::Kind::end) {
      if (so_far.finished) co_return Outcome{Outcome::Kind::done, std::nullopt, false, {}, std::nullopt};
      co_return Outcome{Outcome::Kind::failed, std::nullopt, true, "the computer answering stopped before the answer's end",
                        std::nullopt};
    }
    if (frame->kind == BodyFrame::Kind::error)
      co_return Outcome{Outcome::Kind::failed, std::nullopt, true, "the answer's stream broke off: " + frame->bytes,
                        std::nullopt};
    last_activity = std::chrono::steady_clock::now();
    // The frame's bytes are the buffer when nothing of a line was left over.
    if (buffer.empty()) buffer = std::move(frame->bytes);
    else buffer += frame->bytes;
    // Data frames already waiting are read with it: their lines go on in one piece.
    while (buffer.size() < kAnswerGather) {
      auto more = frames->try_pop_if([](const BodyFrame& f) { return f.kind == BodyFrame::Kind::data; });
      if (!more) break;
      buffer += more->bytes;
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(buffer.data() + start, nl + 1 - start);
      const AnswerLine read = answer_line_read(line, tree);
      switch (read.kind) {
        case AnswerLine::Kind::done:
        case AnswerLine::Kind::finished: so_far.finished = true; break;
        case AnswerLine::Kind::delta:
          so_far.got_delta = true;
          ++so_far.chunks;
          so_far.finished = so_far.finished || read.finished;
          so_far.tool_calls = so_far.tool_calls || read.tool_calls;
          if (read.content) {
            so_far.text += *read.content;
            ++so_far.pieces;
          }
          break;
        case AnswerLine::Kind::error: {
          std::string event(line);
          if (start > 0 && !co_await r.answer->push(buffer.substr(0, start)))
            co_return Outcome{Outcome::Kind::client_gone, std::nullopt, false, {}, std::nullopt};
          bool retry = false;
          if (read.code == "engine_error") retry = !read.status || *read.status >= 500;
          else if (read.code == "host_paused") retry = true;
          if (!event.ends_with('\n')) event += '\n';
          event += '\n';
          co_return Outcome{Outcome::Kind::failed, std::nullopt, retry, read.message, std::move(event)};
        }
        case AnswerLine::Kind::other: break;
      }
    }
    // The complete lines go on as they came: the whole buffer when it ends with
    // one (no copy), else its part up to the last line's end.
    std::string out;
    if (start == buffer.size()) {
      out = std::move(buffer);
      buffer.clear();
    } else if (start > 0) {
      out.assign(buffer, 0, start);
      buffer.erase(0, start);
    }
    // One line longer than 1 MiB is not an answer's line any more.
    if (buffer.size() > (1u << 20))
      co_return Outcome{Outcome::Kind::failed, std::nullopt, true,
                        "the answer's stream broke off: a line longer than 1 MiB", std::nullopt};
    if (!out.empty() && !co_await r.answer->push(std::move(out), pool_join_text))
      co_return Outcome{Outcome::Kind::client_gone, std::nullopt, false, {}, std::nullopt};
    // A client slow to read holds the push, and meanwhile nothing is read from the member:
    // that wait is this side's, so the member's silence counts from here.
    last_activity = std::chrono::steady_clock::now();
  }
}

std::optional<std::size_t> pool_choose(const Relay& r) {
  for (std::size_t i : r.plan.order)
    if (std::find(r.tried.begin(), r.tried.end(), i) == r.tried.end()) return i;
  return std::nullopt;
}

Task<void> pool_give_up(Relay& r) {
  if (!r.head_sent) {
    pool_send_head(r, JobHead{JobHead::Kind::failed, 0, r.last_error});
    co_return;
  }
  // Named first: g++ 12 destroys a temporary argument of a co_await twice.
  std::string last = r.error_line ? *r.error_line : group_error_event(r.last_error);
  (void)co_await r.answer->push(std::move(last));
}

Task<void> pool_relay_answer(std::shared_ptr<Relay> shared) {
  Relay& r = *shared;
  struct Close {
    Relay& r;
    ~Close() {
      if (!r.head_sent) {
        r.head_sent = true;
        r.head.set(JobHead{JobHead::Kind::closed, 0, {}});
      }
      r.answer->writer_done();
    }
  } close{r};
  for (;;) {
    auto chosen = pool_choose(r);
    if (!chosen) co_return co_await pool_give_up(r);
    r.current = *chosen;
    const Candidate& candidate = r.candidates[r.current];
    const bool continued = !r.partial.empty();
    Json body = continued ? continue_body(r.request, r.partial, r.pieces_written) : r.request;
    const std::string job = pool_job_id();
    const std::uint64_t cached = r.current < r.plan.cached.size() ? r.plan.cached[r.current] : 0;
    std::string expect = expect_text(r.shape.answer_tokens, cached);
    auto sent = co_await pool_send_job(r.grove, candidate, std::move(body), job, std::move(expect));
    if (!sent) {
      r.last_error = sent.error();
      const bool again = co_await pool_find_again(r.grove, candidate.node);
      if (again && std::find(r.found_again.begin(), r.found_again.end(), r.current) == r.found_again.end()) {
        r.found_again.push_back(r.current);
        // The same computer once more at once: it is at the front of the order.
        std::erase(r.plan.order, r.current);
        r.plan.order.insert(r.plan.order.begin(), r.current);
        continue;
      }
      r.tried.push_back(r.current);
      continue;
    }
    const int status = sent->status;
    if (status < 200 || status > 299) {
      std::string error_body = co_await pool_read_error_body(sent->body);
      if ((status == 400 || status == 413 || status == 422) && !r.head_sent) {
        pool_send_head(r, JobHead{JobHead::Kind::refused, static_cast<std::uint16_t>(status), std::move(error_body)});
        co_return;
      }
      r.last_error = pool_host_answered(status, error_body);
      r.tried.push_back(r.current);
      continue;
    }
    // Accepted: the computer works on the job until this attempt ends.
    auto ticket = pool_note_sent(*r.grove->pool, r.grove->pool, candidate.node, r.shape.marks,
                                 pool_expect(*r.grove->pool, candidate.node, r.shape, cached));
    pool_send_head(r, JobHead{JobHead::Kind::started, 200, {}});
    rings::Routed routed{"group", "oak", r.attempt, continued};
    {
      std::lock_guard lock(r.grove->pool->lock);
      auto it = r.grove->pool->entries.find(candidate.node);
      if (it != r.grove->pool->entries.end() && it->second.report && it->second.report->species)
        routed.species = *it->second.report->species;
    }
    rings::Machine machine;
    if (r.current < r.plan.labels.size()) machine.label = r.plan.labels[r.current];
    if (r.current < r.plan.estimates.size())
      if (const auto* ready = std::get_if<Ready>(&r.plan.estimates[r.current])) {
        machine.finish_ms = rings::seconds_to_ms(ready->total());
        machine.terms = std::array<std::uint64_t, 5>{rings::seconds_to_ms(ready->wait_s), rings::seconds_to_ms(ready->prompt_s),
                                                     rings::seconds_to_ms(ready->answer_s), rings::seconds_to_ms(ready->load_s),
                                                     rings::seconds_to_ms(ready->round_trip_s)};
      }
    std::string lines = rings::job_record_line(routed) + rings::machine_comment_line(machine);
    if (!co_await r.answer->push(std::move(lines))) co_return;
    AnswerSoFar so_far;
    Outcome outcome = co_await pool_relay_body(r, std::move(sent->body), sent->from_host, job, so_far);
    ticket.reset();
    switch (outcome.kind) {
      case Outcome::Kind::done: {
        const std::string* model = json::string_at(r.request, "model");
        schedule_note_answer_length(model ? *model : std::string(), r.kind, so_far.chunks + r.chunks_written);
        co_return;
      }
      case Outcome::Kind::client_gone: co_return;
      case Outcome::Kind::move: {
        ++r.moves;
        r.plan = std::move(*outcome.plan);
        continue;
      }
      case Outcome::Kind::failed: break;
    }
    r.tried.push_back(r.current);
    r.last_error = outcome.message;
    r.error_line = outcome.error_line;
    r.found_elsewhere = !outcome.error_line ? co_await pool_find_again(r.grove, candidate.node) : false;
    if (!outcome.retry || so_far.tool_calls || r.tried.size() > 2) co_return co_await pool_give_up(r);
    r.partial += so_far.text;
    r.pieces_written += so_far.pieces;
    r.chunks_written = r.partial.empty() ? 0 : r.chunks_written + so_far.chunks;
    // Falling back: every computer asked afresh, the failed ones left out.
    co_await pool_refresh(r.grove, r.candidates, true);
    auto fresh = pool_plan(*r.grove, r.candidates, r.shape, r.kind, r.tried);
    if (std::holds_alternative<TooLong>(fresh)) co_return co_await pool_give_up(r);
    Plan plan = std::move(std::get<Plan>(fresh));
    if (!r.partial.empty()) plan.order = pool_keep_continuers(plan.order, *r.grove, r.candidates);
    if (!plan.order.empty()) {
      ++r.attempt;
      r.plan = std::move(plan);
      continue;
    }
    const bool second_chance =
        !outcome.error_line && std::find(r.found_again.begin(), r.found_again.end(), r.current) == r.found_again.end() &&
        (r.partial.empty() || pool_continues(*r.grove->pool, candidate.node));
    if (!second_chance) co_return co_await pool_give_up(r);
    r.found_again.push_back(r.current);
    std::erase(r.tried, r.current);
    if (!r.found_elsewhere) (void)co_await sleep_for(std::chrono::seconds(1));
    plan.order = {r.current};
    ++r.attempt;
    r.plan = std::move(plan);
  }
}

// The tries of an answer that isn't streamed: each computer in the plan's
// order until one takes the job.
Task<std::expected<JobAnswer, std::string>> pool_try_in_order(OpenGrove grove, Json request, JobShape shape,
                                                              std::vector<Candidate> candidates, Plan plan) {
  std::string last = "no computer in the private group answered";
  for (std::size_t i : plan.order) {
    const Candidate& c = candidates[i];
    const std::uint64_t cached = i < plan.cached.size() ? plan.cached[i] : 0;
    bool may_look = true;
    for (;;) {
      std::string job = pool_job_id();
      std::string expect = expect_text(shape.answer_tokens, cached);
      auto sent = co_await pool_send_job(grove, c, request, std::move(job), std::move(expect));
      if (!sent) {
        last = sent.error();
        if (may_look) {
          may_look = false;
          if (co_await pool_find_again(grove, c.node)) continue;
        }
        break;
      }
      const int s = sent->status;
      if ((s >= 200 && s <= 299) || s == 400 || s == 413 || s == 422) {
        auto ticket = pool_note_sent(*grove->pool, grove->pool, c.node, shape.marks,
                                     pool_expect(*grove->pool, c.node, shape, cached));
        auto held = std::make_shared<std::optional<SentTicket>>(std::move(ticket));
        auto inner = std::make_shared<places::ChunkSource>(std::move(sent->body));
        // The ticket goes with the body: released when the caller drops it.
        places::ChunkSource body = [inner, held]() { return (*inner)(); };
        co_return JobAnswer{static_cast<std::uint16_t>(s), std::move(body)};
      }
      last = pool_host_answered(s, co_await pool_read_error_body(sent->body));
      break;
    }
  }
  co_return std::unexpected(no_host_took_job_words(last));
}

Task<std::string> pool_too_long_error(OpenGrove grove, std::string model, JobShape shape, TooLong too_long) {
  struct Alternative {
    Candidate candidate;
    std::string model;
    std::optional<std::string> family;
    std::optional<std::uint32_t> window;
  };
  std::vector<Alternative> alternatives;
  if (grove->current && grove->current->model != model)
    alternatives.push_back({Candidate{std::nullopt, Whose{Whose::Kind::this_computer, {}}, std::nullopt},
                            grove->current->model, grove->current_family, grove->current_window});
  for (const auto& e : co_await grove_models_refresh(grove))
    if (e.id != model)
      alternatives.push_back({Candidate{e.host, whose_of(*grove, e.host.id), e.host.id}, e.id, e.family, e.window});
  std::optional<std::string> best_label;
  std::uint64_t best_size = 0, best_win = 0;
  for (auto& alt : alternatives) {
    AskedReport asked = co_await pool_ask_report(grove, alt.candidate);
    bool holds = false;
    std::uint64_t size = 0, win = 0;
    if (!asked.report) {
      if (alt.window) {
        const std::uint64_t w = *alt.window;
        holds = w >= window_margin(*alt.window) + shape.text_tokens + shape.other_tokens + 768;
        win = w;
      }
    } else if (!shape_fits_report(*asked.report, shape).too_long) {
      holds = true;
      size = asked.report->size.value_or(0);
      win = asked.report->window ? *asked.report->window : alt.window.value_or(0);
    }
    if (!holds) continue;
    if (!best_label || size > best_size || (size == best_size && win > best_win)) {
      best_label = model_label(alt.model, alt.family);
      best_size = size;
      best_win = win;
    }
  }
  std::string names;
  for (const auto& n : grove->names) names += (names.empty() ? "" : ", ") + n;
  const auto family = co_await grove_model_family(grove, model);
  co_return fmt::format(
      "this step needs about {} tokens with the least answer, more than any computer in private group {} holds for {}{}, "
      "so it wasn't sent; {}",
      digits_with_commas(too_long.need), names, model_label(model, family),
      too_long.window ? fmt::format(" (the largest window there is {} tokens)", digits_with_commas(*too_long.window))
                      : std::string(),
      best_label ? *best_label + " holds it there: /model, then choose it" : std::string(kTooLongEnding));
}

}  // namespace

std::string no_computer_serves_words(RoutingState& grove, std::string_view model) {
  if (grove.note) return *grove.note;
  return grove_hosts_phrase(grove, fmt::format("no computer in the private group serves {} right now", model));
}

std::string no_host_took_job_words(std::string_view last) {
  return fmt::format("no host in the private group took the job ({})", last);
}

namespace {

// What a line is once its fields are read: a delta when it calls tools or
// carries text or reasoning, else finished or other by its finish reason.
void answer_line_kind_set(AnswerLine& out, bool tool_calls, bool reasoning) {
  if (tool_calls) {
    out.kind = AnswerLine::Kind::delta;
    out.tool_calls = true;
  } else if (out.content || reasoning) {
    out.kind = AnswerLine::Kind::delta;
  } else {
    out.kind = out.finished ? AnswerLine::Kind::finished : AnswerLine::Kind::other;
  }
}

// A data line's JSON read as a document: what the chunk tree leaves (a fraction,
// a repeated key, the last of which counts, nesting past its limit, what isn't JSON).
AnswerLine answer_line_of_document(std::string_view rest) {
  AnswerLine out;
  auto parsed = json::parse_or_none(rest);
  if (!parsed) return out;
  const Json& v = *parsed;
  if (const Json* error = json::member_at(v, "error"); error && error->is_object()) {
    out.kind = AnswerLine::Kind::error;
    if (const auto* code = json::string_at(*error, "code")) out.code = *code;
    if (const Json* status = json::member_at(*error, "status"); status && status->is_number_integer() &&
                                                                (status->is_number_unsigned() || status->get<std::int64_t>() >= 0))
      out.status = status->get<std::uint64_t>();
    const auto* message = json::string_at(*error, "message");
    out.message = message ? *message : "the answer failed";
    return out;
  }
  const Json* choices = json::member_at(v, "choices");
  const Json* first = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  out.finished = first && json::string_at(*first, "finish_reason");
  const Json* delta = first ? json::member_at(*first, "delta") : nullptr;
  if (delta) {
    if (const auto* c = json::string_at(*delta, "content"); c && !c->empty()) out.content = *c;
    const auto* rc = json::string_at(*delta, "reasoning_content");
    const auto* rs = json::string_at(*delta, "reasoning");
    const bool reasoning = (rc && !rc->empty()) || (rs && !rs->empty());
    const Json* tools = json::member_at(*delta, "tool_calls");
    answer_line_kind_set(out, tools && !tools->is_null(), reasoning);
    return out;
  }
  answer_line_kind_set(out, false, false);
  return out;
}

// The same read from the chunk tree, which holds what the document would (for
// the lines it takes), without a document.
AnswerLine answer_line_of_tree(const proxy::ChunkTree& t) {
  using Tree = proxy::ChunkTree;
  AnswerLine out;
  const auto string_at = [&t](Tree::NodeId n, std::string_view key) -> std::optional<std::string_view> {
    const Tree::NodeId m = t.member(n, key);
    if (m == Tree::kNone || t.kind(m) != Tree::Kind::string) return std::nullopt;
    return t.text(m);
  };
  const Tree::NodeId root = Tree::root();
  if (const Tree::NodeId error = t.member(root, "error"); error != Tree::kNone && t.kind(error) == Tree::Kind::object) {
    out.kind = AnswerLine::Kind::error;
    if (const auto code = string_at(error, "code")) out.code = std::string(*code);
    if (const Tree::NodeId status = t.member(error, "status");
        status != Tree::kNone && t.kind(status) == Tree::Kind::integer)
      out.status = t.unsigned_value(status);
    const auto message = string_at(error, "message");
    out.message = message ? std::string(*message) : "the answer failed";
    return out;
  }
  const Tree::NodeId choices = t.member(root, "choices");
  const Tree::NodeId first = choices != Tree::kNone && t.items(choices) > 0 ? t.item(choices, 0) : Tree::kNone;
  out.finished = first != Tree::kNone && string_at(first, "finish_reason").has_value();
  const Tree::NodeId delta = first != Tree::kNone ? t.member(first, "delta") : Tree::kNone;
  if (delta != Tree::kNone) {
    if (const auto c = string_at(delta, "content"); c && !c->empty()) out.content = std::string(*c);
    const auto rc = string_at(delta, "reasoning_content");
    const auto rs = string_at(delta, "reasoning");
    const bool reasoning = (rc && !rc->empty()) || (rs && !rs->empty());
    const Tree::NodeId tools = t.member(delta, "tool_calls");
    answer_line_kind_set(out, tools != Tree::kNone && !(t.kind(tools) == Tree::Kind::literal && t.text(tools) == "null"),
                         reasoning);
    return out;
  }
  answer_line_kind_set(out, false, false);
  return out;
}

}  // namespace

AnswerLine answer_line_read(std::string_view line, proxy::ChunkTree& tree) {
  // Read as valid UTF-8: a line with broken bytes is read repaired.
  std::string repaired;
  if (!is_valid_utf8(line)) {
    repaired = to_valid_utf8(line);
    line = repaired;
  }
  line = trim_white_space_end(line);
  if (line.size() < 5 || !line.starts_with("data:")) return AnswerLine{};
  std::string_view rest = trim_white_space_start(line.substr(5));
  if (rest == "[DONE]") {
    AnswerLine out;
    out.kind = AnswerLine::Kind::done;
    return out;
  }
  if (tree.read(rest)) return answer_line_of_tree(tree);
  return answer_line_of_document(rest);
}

AnswerLine answer_line_read(std::string_view line) {
  proxy::ChunkTree tree;
  return answer_line_read(line, tree);
}

Json continue_body(const Json& request, const std::string& partial, std::uint64_t pieces_written) {
  Json copy = request;
  if (copy.is_object() && copy.contains("messages") && copy["messages"].is_array())
    copy["messages"].push_back(Json{{"role", "assistant"}, {"content", partial}});
  if (!copy.is_object()) return copy;
  copy["continue_final_message"] = true;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    auto it = copy.find(key);
    if (it == copy.end() || !it->is_number_integer()) continue;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) continue;
    const std::uint64_t n = it->get<std::uint64_t>();
    *it = n > pieces_written + 1 ? n - pieces_written : 1;
  }
  return copy;
}

std::string group_error_event(std::string_view message) {
  json::OrderedJson error;
  error["message"] = std::string(message);
  error["type"] = "tovrin_group";
  json::OrderedJson event;
  event["error"] = std::move(error);
  return "data: " + json::dump_compact(event) + "\n\n";
}

Task<std::vector<Candidate>> pool_candidates(OpenGrove grove, std::string model) {
  std::vector<Candidate> out;
  if (grove->current && grove->current->model == model)
    out.push_back(Candidate{std::nullopt, Whose{Whose::Kind::this_computer, {}}, std::nullopt});
  for (const auto& e : co_await grove_models_refresh(grove)) {
    if (e.id != model) continue;
    const bool listed = std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.node == e.host.id; });
    if (!listed) out.push_back(Candidate{e.host, whose_of(*grove, e.host.id), e.host.id});
  }
  co_return out;
}

Task<std::expected<JobAnswer, std::string>> pool_serve_job(OpenGrove grove, Json request, JobKind kind) {
  using Out = std::expected<JobAnswer, std::string>;
  const std::string* model_text = json::string_at(request, "model");
  const std::string model = model_text ? *model_text : std::string();
  const bool fresh = grove_models_cached(*grove);
  std::vector<Candidate> candidates = co_await pool_candidates(grove, model);
  if (candidates.empty() && fresh) {
    grove_models_forget(*grove);
    candidates = co_await pool_candidates(grove, model);
  }
  if (candidates.empty()) {
    co_return Out(std::unexpect, no_computer_serves_words(*grove, model));
  }
  JobShape shape = job_shape_of(request, kind);
  job_shape_set_answer(shape, schedule_answer_length(model, kind));
  co_await pool_refresh(grove, candidates, false);
  auto planned = pool_plan(*grove, candidates, shape, kind, {});
  if (auto* too_long = std::get_if<TooLong>(&planned))
    co_return Out(std::unexpect, co_await pool_too_long_error(grove, model, shape, *too_long));
  Plan plan = std::move(std::get<Plan>(planned));
  const Json* stream = json::member_at(request, "stream");
  if (!stream || !stream->is_boolean() || !stream->get<bool>())
    co_return co_await pool_try_in_order(grove, std::move(request), std::move(shape), std::move(candidates), std::move(plan));

  auto relay = std::make_shared<Relay>();
  relay->grove = grove;
  relay->request = std::move(request);
  relay->candidates = std::move(candidates);
  relay->plan = std::move(plan);
  relay->shape = std::move(shape);
  relay->kind = kind;
  relay->answer = std::make_shared<AnswerQueue>(64);
  Watch<JobHead> head = relay->head;
  places::ChunkSource stream_body = pool_answer_source(relay->answer);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, pool_relay_answer(relay), boost::asio::detached);
  auto got = co_await head.wait_until([](const JobHead& h) { return h.kind != JobHead::Kind::none; });
  if (!got) co_return Out(std::unexpect, std::string("no host in the private group took the job"));
  switch (got->kind) {
    case JobHead::Kind::started: co_return JobAnswer{200, std::move(stream_body)};
    case JobHead::Kind::refused: co_return JobAnswer{got->status, answer_once(std::move(got->bytes))};
    case JobHead::Kind::failed:
      co_return Out(std::unexpect, no_host_took_job_words(got->bytes));
    default: co_return Out(std::unexpect, std::string("no host in the private group took the job"));
  }
}

}  // namespace tovrin::app::groups
