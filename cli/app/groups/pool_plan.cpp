// The pool's arithmetic: a job's shape and marks, the hosts' reports, the
// table of what each computer reported and was sent, and the plan.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/code/run_printer_words.hpp"
#include "cli/app/groups/pool.hpp"
#include "network/rings-core/jobs.hpp"
#include "base/text.hpp"

namespace tovrin::app::groups {

using json::Json;

std::uint64_t job_default_answer(JobKind kind) {
  switch (kind) {
    case kJobHelper: return 400;
    case kJobLong: return 1500;
    default: return 600;
  }
}

namespace {

// A picture counts what a picture of unknown size costs the engines.
constexpr std::uint64_t kPoolPictureTokens = 1024;

std::uint64_t pool_picture_count(const Json& v) {
  if (v.is_object()) {
    if (const auto* type = json::string_at(v, "type"); type && *type == "image_url") return 1;
    std::uint64_t n = 0;
    for (const auto& item : v) n += pool_picture_count(item);
    return n;
  }
  if (v.is_array()) {
    std::uint64_t n = 0;
    for (const auto& item : v) n += pool_picture_count(item);
    return n;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.size() > 10 && s.starts_with("data:image/") ? 1 : 0;
  }
  return 0;
}

std::optional<std::uint32_t> pool_limit_of(const Json& request, std::string_view key) {
  const Json* v = json::member_at(request, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 4294967295u));
  const std::int64_t n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(n, 4294967295));
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> request_token_estimate(const Json& request) {
  std::uint64_t m = 0, t = 0, pictures = 0;
  if (const Json* messages = json::member_at(request, "messages")) {
    const std::uint64_t text = json::dump_compact(*messages).size();
    const std::uint64_t picture_bytes = agent::picture_bytes_in_json(*messages);
    m = text > picture_bytes ? text - picture_bytes : 0;
    pictures = pool_picture_count(*messages) * kPoolPictureTokens;
  }
  if (const Json* tools = json::member_at(request, "tools"); tools && !tools->is_null())
    t = json::dump_compact(*tools).size();
  return {bytes_token_estimate(m) + bytes_token_estimate(t), pictures};
}

std::vector<PrefixHash> message_prefix_hashes(const Json& messages, SipHasher13& hasher, std::uint64_t& count) {
  std::vector<PrefixHash> out;
  if (!messages.is_array()) return out;
  static constexpr std::uint8_t kEnd = 0xFF;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    const std::string text = json::dump_compact(message);
    hasher.write(text);
    hasher.write(std::span(&kEnd, 1));
    count += text.size() + 1;
    // finish() reads a copy of the state: the running hash goes on.
    out.push_back({hasher.finish(), bytes_token_estimate(count)});
  }
  return out;
}

std::vector<PrefixHash> job_marks(const Json& request) {
  SipHasher13 hasher(0, 0);
  std::uint64_t count = 0;
  static constexpr std::uint8_t kEnd = 0xFF;
  if (const Json* tools = json::member_at(request, "tools"); tools && !tools->is_null()) {
    const std::string text = json::dump_compact(*tools);
    hasher.write(text);
    hasher.write(std::span(&kEnd, 1));
    count = text.size();
  }
  const Json* messages = json::member_at(request, "messages");
  return message_prefix_hashes(messages ? *messages : Json(), hasher, count);
}

JobShape job_shape_of(const Json& request, JobKind kind) {
  JobShape shape;
  std::tie(shape.text_tokens, shape.other_tokens) = request_token_estimate(request);
  shape.max_tokens = pool_limit_of(request, "max_completion_tokens");
  if (!shape.max_tokens) shape.max_tokens = pool_limit_of(request, "max_tokens");
  const std::uint64_t d = job_default_answer(kind);
  shape.answer_tokens = shape.max_tokens ? std::max<std::uint64_t>(std::min<std::uint64_t>(*shape.max_tokens, d), 1) : d;
  shape.marks = job_marks(request);
  return shape;
}

void job_shape_set_answer(JobShape& shape, std::uint64_t expected) {
  shape.answer_tokens = shape.max_tokens && *shape.max_tokens < expected ? *shape.max_tokens : expected;
  shape.answer_tokens = std::max<std::uint64_t>(shape.answer_tokens, 1);
}

std::string expect_text(std::uint64_t answer_tokens, std::uint64_t cached) {
  return fmt::format("out={}; cached={}", answer_tokens, cached);
}

// ---- reports ----

namespace {

std::uint64_t pool_u64_of(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::uint64_t pool_sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

double pool_clamped_ratio(double r) { return std::isnan(r) ? 1.0 : std::clamp(r, 0.5, 1.0); }

}  // namespace

JobSizing shape_fits_report(const Report& report, const JobShape& shape) {
  JobSizing s;
  const double r = pool_clamped_ratio(report.ratio);
  s.input = pool_sat_add(pool_sat_add(pool_u64_of(std::ceil(static_cast<double>(shape.text_tokens) * r)), shape.other_tokens),
                         256);
  s.allowance = shape.max_tokens ? std::max<std::uint64_t>(*shape.max_tokens, 1) : 8192;
  if (report.limit) {
    if (*report.limit < pool_sat_add(s.input, 512)) {
      s.too_long = true;
      s.need = pool_sat_add(s.input, 512);
    } else {
      s.allowance = std::min(s.allowance, *report.limit - s.input);
    }
  }
  s.total = pool_sat_add(s.input, s.allowance);
  return s;
}

// ---- the table ----

std::shared_ptr<PoolTable> pool_table_new(SteadyClock steady) {
  auto table = std::make_shared<PoolTable>();
  table->steady = std::move(steady);
  return table;
}

namespace {
std::atomic<std::uint64_t> pool_next_ticket{1};
}

SentTicket::~SentTicket() {
  if (!table_) return;
  std::lock_guard lock(table_->lock);
  auto it = table_->entries.find(node_);
  if (it == table_->entries.end()) return;
  std::erase_if(it->second.sent, [&](const SentJob& j) { return j.ticket == ticket_; });
}

std::optional<SentTicket> pool_note_sent(PoolTable& table, const std::shared_ptr<PoolTable>& shared,
                                         const std::optional<NodeId>& node, const std::vector<PrefixHash>& marks,
                                         std::optional<Expectation> expectation) {
  const auto now = table.steady();
  std::lock_guard lock(table.lock);
  PoolEntry& e = table.entries[node];
  e.recent.push_back({now, marks});
  while (e.recent.size() > 8) e.recent.pop_front();
  if (!expectation) return std::nullopt;
  const std::uint64_t ticket = pool_next_ticket.fetch_add(1);
  e.sent.push_back({now, ticket, expectation->tokens, expectation->seconds});
  return std::optional<SentTicket>(std::in_place, shared, ticket, node);
}

std::optional<Expectation> pool_expect(PoolTable& table, const std::optional<NodeId>& node, const JobShape& shape,
                                       std::uint64_t cached) {
  std::lock_guard lock(table.lock);
  auto it = table.entries.find(node);
  if (it == table.entries.end() || !it->second.report) return std::nullopt;
  const Report& r = *it->second.report;
  const JobSizing s = shape_fits_report(r, shape);
  if (s.too_long || !r.read || !r.write) return std::nullopt;
  const double unread = s.input > cached ? static_cast<double>(s.input - cached) : 0.0;
  return Expectation{s.total, unread / *r.read +
                                  static_cast<double>(std::min(s.allowance, shape.answer_tokens)) / *r.write};
}

bool pool_continues(PoolTable& table, const std::optional<NodeId>& node) {
  std::lock_guard lock(table.lock);
  auto it = table.entries.find(node);
  return it != table.entries.end() && it->second.report && it->second.report->continues.value_or(false);
}

std::optional<double> pool_waiting_left(PoolTable& table, const std::optional<NodeId>& node, std::string_view job) {
  const auto now = table.steady();
  std::lock_guard lock(table.lock);
  auto it = table.entries.find(node);
  if (it == table.entries.end() || !it->second.report) return std::nullopt;
  for (const auto& w : it->second.report->waiting) {
    if (!w.job || *w.job != job) continue;
    if (!w.ends_ms) return std::nullopt;
    const double since = std::chrono::duration<double>(now - it->second.reported_at).count();
    return std::max(static_cast<double>(*w.ends_ms) / 1000.0 - since, 0.0) + it->second.round_trip_s.value_or(0.0);
  }
  return std::nullopt;
}

// ---- planning ----

std::vector<std::size_t> schedule_positions_where(const std::vector<Estimate>& candidates, std::size_t from,
                                                  std::size_t to, const std::function<bool(const Estimate&)>& test) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < std::min(to, candidates.size()); ++i) {
    if (!test(candidates[i])) continue;
    if (out.empty()) out.reserve(4);
    out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> schedule_positions_free(const std::vector<Estimate>& candidates, std::size_t from,
                                                 std::size_t to) {
  return schedule_positions_where(candidates, from, to,
                                  [](const Estimate& e) { return std::holds_alternative<Ready>(e); });
}

std::vector<std::size_t> schedule_order(const std::vector<Estimate>& estimates, bool sticky, std::size_t cached_index,
                                        JobKind kind) {
  const std::size_t n = estimates.size();
  std::vector<std::size_t> ready = schedule_positions_free(estimates, 0, n);
  const std::vector<std::size_t> unsure =
      schedule_positions_where(estimates, 0, n, [](const Estimate& e) { return std::holds_alternative<Unsure>(e); });
  const std::vector<std::size_t> idle =
      schedule_positions_where(estimates, 0, n, [](const Estimate& e) { return std::holds_alternative<NotServing>(e); });
  auto total = [&](std::size_t i) { return std::get<Ready>(estimates[i]).total(); };
  std::stable_sort(ready.begin(), ready.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(total(a), total(b)) < 0;
  });
  if (sticky && kind != kJobHelper && !ready.empty() && ready.front() != cached_index &&
      cached_index < estimates.size() && std::holds_alternative<Ready>(estimates[cached_index]) &&
      total(ready.front()) >= 0.8 * total(cached_index)) {
    std::erase(ready, cached_index);
    ready.insert(ready.begin(), cached_index);
  }
  ready.insert(ready.end(), unsure.begin(), unsure.end());
  ready.insert(ready.end(), idle.begin(), idle.end());
  return ready;
}

double report_earliest_start(const std::vector<ScheduledJob>& schedule, std::uint64_t tokens,
                             std::optional<std::uint64_t> limit, std::uint32_t lanes, double floor) {
  std::vector<double> moments{floor};
  for (const auto& j : schedule)
    if (j.end > floor) moments.push_back(j.end);
  std::sort(moments.begin(), moments.end());
  moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
  for (double t : moments) {
    std::uint32_t running = 0;
    std::uint64_t held = 0;
    for (const auto& j : schedule)
      if (j.start <= t && j.end > t) {
        ++running;
        held = pool_sat_add(held, j.tokens);
      }
    if (running < lanes && (!limit || pool_sat_add(held, tokens) <= *limit)) return t;
  }
  return moments.back();
}

Estimate pool_estimate(const std::optional<Report>& report, std::optional<double> read_median,
                       std::optional<double> write_median, const std::vector<std::pair<std::uint64_t, double>>& sent,
                       double age_s, std::uint64_t cached, double round_trip_s, const JobShape& shape) {
  if (!report) return Unsure{};
  const JobSizing s = shape_fits_report(*report, shape);
  if (s.too_long) return TooLong{report->window, s.need};
  if (!report->serves) return NotServing{};
  const std::optional<double> read = report->read ? report->read : read_median;
  const std::optional<double> write = report->write ? report->write : write_median;
  if (!read || !write) return Unsure{};
  const std::uint64_t m = s.total;
  std::vector<ScheduledJob> schedule;
  bool all_known = true;
  double floor = 0;
  for (const auto& e : report->running) {
    if (e.ends_ms) schedule.push_back({0, std::max(static_cast<double>(*e.ends_ms) / 1000.0 - age_s, 0.0), e.tokens});
    else all_known = false;
  }
  for (const auto& e : report->waiting) {
    if (e.starts_ms && e.ends_ms) {
      const double start = std::max(static_cast<double>(*e.starts_ms) / 1000.0 - age_s, 0.0);
      schedule.push_back({start, std::max(static_cast<double>(*e.ends_ms) / 1000.0 - age_s, 0.0), e.tokens});
      floor = std::max(floor, start);
    } else {
      all_known = false;
    }
  }
  const std::uint32_t lanes = std::max<std::uint32_t>(report->lanes, 1);
  double wait = 0;
  if (all_known) {
    for (const auto& [t, d] : sent) {
      const double start = report_earliest_start(schedule, t, report->limit, lanes, floor);
      schedule.push_back({start, start + d, t});
      floor = std::max(floor, start);
    }
    wait = report_earliest_start(schedule, m, report->limit, lanes, floor);
  } else if (!report->waiting.empty() || !sent.empty() || (report->free && m > *report->free) ||
             report->running.size() >= lanes) {
    return Unsure{};
  }
  Ready r;
  r.wait_s = wait;
  r.prompt_s = (s.input > cached ? static_cast<double>(s.input - cached) : 0.0) / *read;
  r.answer_s = static_cast<double>(std::min(s.allowance, shape.answer_tokens)) / *write;
  r.load_s = static_cast<double>(report->load_ms) / 1000.0;
  r.round_trip_s = round_trip_s;
  return r;
}

std::uint64_t pool_cached_tokens(const std::deque<RecentJob>& recent, const std::vector<PrefixHash>& marks,
                                 std::chrono::steady_clock::time_point now) {
  std::uint64_t best = 0;
  for (const auto& job : recent) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - job.sent_at).count() >= 900) continue;
    const std::size_t n = std::min(job.marks.size(), marks.size());
    std::size_t k = 0;
    while (k < n && job.marks[k].hash == marks[k].hash) ++k;
    if (k > 0) best = std::max(best, job.marks[k - 1].tokens);
  }
  return best;
}

std::string pool_computer_label(const std::optional<std::string>& species, const Whose& whose) {
  const std::string kind(species ? computer_kind_words(*species) : std::string_view("a computer"));
  switch (whose.kind) {
    case Whose::Kind::this_computer: return "this computer \u00b7 free";
    case Whose::Kind::yours: return kind + " \u00b7 yours \u00b7 free";
    case Whose::Kind::owners: return kind + " \u00b7 the owner's \u00b7 free \u00b7 it can read this";
    case Whose::Kind::friend_: return fmt::format("{} \u00b7 {}'s \u00b7 free \u00b7 it can read this", kind, whose.friend_name);
    case Whose::Kind::unknown: break;
  }
  return kind + " \u00b7 free \u00b7 it can read this";
}

namespace {

std::optional<double> pool_median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

PlanOrTooLong pool_plan(RoutingState& grove, const std::vector<Candidate>& candidates, const JobShape& shape, JobKind kind,
                        const std::vector<std::size_t>& excluded) {
  PoolTable& table = *grove.pool;
  Plan plan;
  const auto now = table.steady();
  {
    std::lock_guard lock(table.lock);
    std::vector<double> reads, writes;
    for (const auto& c : candidates) {
      auto it = table.entries.find(c.node);
      if (it == table.entries.end() || !it->second.report) continue;
      if (it->second.report->read) reads.push_back(*it->second.report->read);
      if (it->second.report->write) writes.push_back(*it->second.report->write);
    }
    const auto read_median = pool_median(std::move(reads));
    const auto write_median = pool_median(std::move(writes));
    for (const auto& c : candidates) {
      auto it = table.entries.find(c.node);
      const PoolEntry* e = it == table.entries.end() ? nullptr : &it->second;
      const double r = e && e->report ? pool_clamped_ratio(e->report->ratio) : 1.0;
      const std::uint64_t cached =
          e ? pool_u64_of(std::ceil(r * static_cast<double>(pool_cached_tokens(e->recent, shape.marks, now)))) : 0;
      std::vector<std::pair<std::uint64_t, double>> sent;
      if (e)
        for (const auto& j : e->sent) sent.emplace_back(j.tokens, j.seconds);
      const double age = e && e->asked ? std::chrono::duration<double>(now - e->reported_at).count() : 0.0;
      const double trip = e ? e->round_trip_s.value_or(0.0) : 0.0;
      plan.estimates.push_back(pool_estimate(e ? e->report : std::nullopt, read_median, write_median, sent, age, cached,
                                             trip, shape));
      plan.cached.push_back(cached);
      plan.labels.push_back(
          pool_computer_label(e && e->report ? e->report->species : std::nullopt, c.whose));
    }
  }
  if (!candidates.empty() &&
      std::all_of(plan.estimates.begin(), plan.estimates.end(), [](const Estimate& e) { return std::holds_alternative<TooLong>(e); })) {
    const TooLong* best = nullptr;
    for (const auto& e : plan.estimates) {
      const TooLong& t = std::get<TooLong>(e);
      if (!best) best = &t;
      else if (t.window && (!best->window || *t.window >= *best->window)) best = &t;
      else if (!t.window && !best->window) best = &t;
    }
    return *best;
  }
  std::size_t cached_index = 0;
  for (std::size_t i = 1; i < plan.cached.size(); ++i)
    if (plan.cached[i] > plan.cached[cached_index]) cached_index = i;
  const std::uint64_t most = plan.cached.empty() ? 0 : plan.cached[cached_index];
  const bool sticky = most >= 1024 && 2 * most >= shape.text_tokens + shape.other_tokens + 256;
  plan.order = schedule_order(plan.estimates, sticky, cached_index, kind);
  std::erase_if(plan.order, [&](std::size_t i) { return std::find(excluded.begin(), excluded.end(), i) != excluded.end(); });
  return plan;
}

// ---- answer lengths ----

namespace {

struct PoolAnswerLengths {
  std::mutex lock;  // "answers lock"
  std::map<std::pair<std::string, JobKind>, std::deque<std::uint64_t>> lengths;
};

PoolAnswerLengths& pool_answer_lengths() {
  static PoolAnswerLengths table;
  return table;
}

}  // namespace

void schedule_note_answer_length(std::string_view model, JobKind kind, std::uint64_t length) {
  if (length == 0) return;
  auto& t = pool_answer_lengths();
  std::lock_guard lock(t.lock);
  auto& list = t.lengths[{std::string(model), kind}];
  list.push_back(length);
  while (list.size() > 32) list.pop_front();
}

std::uint64_t schedule_answer_length(std::string_view model, JobKind kind) {
  auto& t = pool_answer_lengths();
  std::lock_guard lock(t.lock);
  auto it = t.lengths.find({std::string(model), kind});
  if (it == t.lengths.end() || it->second.size() < 5) return job_default_answer(kind);
  std::vector<std::uint64_t> sorted(it->second.begin(), it->second.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

std::uint32_t window_margin(std::uint32_t window) { return std::max<std::uint32_t>(window / 32, 1024); }

}  // namespace tovrin::app::groups
