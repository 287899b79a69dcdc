// The host report: the board of jobs, the pace, and building the report.
#include "cli/app/hosting/report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/hosting/power.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;
using json::OrderedJson;
using Clock = std::chrono::steady_clock;

double since_seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::optional<std::uint64_t> report_u64_at(const Json& v, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!v.contains(p)) return std::nullopt;
  const Json& n = v.at(p);
  if (n.is_number_unsigned()) return n.get<std::uint64_t>();
  if (n.is_number_integer() && n.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(n.get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> report_num_at(const Json& v, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!v.contains(p) || !v.at(p).is_number()) return std::nullopt;
  return v.at(p).get<double>();
}

OrderedJson entry_json(const ReportEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["tokens"] = e.tokens;
  o["starts_ms"] = e.starts_ms ? OrderedJson(*e.starts_ms) : OrderedJson(nullptr);
  o["ends_ms"] = e.ends_ms ? OrderedJson(*e.ends_ms) : OrderedJson(nullptr);
  if (e.job) o["job"] = *e.job;
  return o;
}

OrderedJson finite_or_null(std::optional<double> v) {
  return v && std::isfinite(*v) ? OrderedJson(*v) : OrderedJson(nullptr);
}

bool job_disclosed(const BoardJob& job, std::uint8_t cls, const std::optional<PeerNode>& node) {
  if (job.cls == 0) return cls == 0;
  if (job.cls == 1 || job.cls == 2) return (cls == 1 || cls == 2) && node && job.node && *node == *job.node;
  return false;
}

template <class T>
Result<std::optional<T>> report_unsigned(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<T>{};
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return fail(fmt::format("`{}` is not a whole number", key));
  const std::uint64_t n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return fail(fmt::format("`{}` is too large", key));
  return std::optional<T>{static_cast<T>(n)};
}

Result<std::optional<double>> report_number(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return fail(fmt::format("`{}` is not a number", key));
  return std::optional<double>{v.get<double>()};
}

Result<ReportEntry> report_entry_read(const Json& v) {
  if (!v.is_object()) return fail("a job is not an object");
  ReportEntry e;
  const Json* tokens = json::member_at(v, "tokens");
  if (!tokens) return fail("missing field `tokens`");
  auto t = TOVRIN_TRY(report_unsigned<std::uint64_t>(*tokens, "tokens"));
  if (!t) return fail("`tokens` is null");
  e.tokens = *t;
  if (const Json* s = json::member_at(v, "starts_ms")) e.starts_ms = TOVRIN_TRY(report_unsigned<std::uint64_t>(*s, "starts_ms"));
  if (const Json* s = json::member_at(v, "ends_ms")) e.ends_ms = TOVRIN_TRY(report_unsigned<std::uint64_t>(*s, "ends_ms"));
  // A job's id is a string or left out: null is no id.
  if (const Json* j = json::member_at(v, "job"); j && !j->is_null()) {
    if (!j->is_string()) return fail("`job` is not a string");
    e.job = j->get<std::string>();
  }
  return e;
}

// The two lists are arrays when given: null is no list.
Result<std::vector<ReportEntry>> report_list_read(const Json& v, std::string_view key) {
  std::vector<ReportEntry> out;
  if (!v.is_array()) return fail(fmt::format("`{}` is not a list", key));
  for (const auto& item : v) out.push_back(TOVRIN_TRY(report_entry_read(item)));
  return out;
}

}  // namespace

bool has_nvidia_gpu() { return this_computer_species() == Species::pine; }

std::string report_json(const Report& r) {
  OrderedJson o = OrderedJson::object();
  o["serves"] = r.serves;
  o["window"] = r.window ? OrderedJson(*r.window) : OrderedJson(nullptr);
  o["limit"] = r.limit ? OrderedJson(*r.limit) : OrderedJson(nullptr);
  o["free"] = r.free ? OrderedJson(*r.free) : OrderedJson(nullptr);
  o["ratio"] = finite_or_null(r.ratio);
  o["lanes"] = r.lanes;
  o["read"] = finite_or_null(r.read);
  o["write"] = finite_or_null(r.write);
  o["load_ms"] = r.load_ms;
  o["continues"] = r.continues ? OrderedJson(*r.continues) : OrderedJson(nullptr);
  o["species"] = r.species ? OrderedJson(*r.species) : OrderedJson(nullptr);
  o["size"] = r.size ? OrderedJson(*r.size) : OrderedJson(nullptr);
  o["running"] = OrderedJson::array();
  for (const auto& e : r.running) o["running"].push_back(entry_json(e));
  o["waiting"] = OrderedJson::array();
  for (const auto& e : r.waiting) o["waiting"].push_back(entry_json(e));
  return json::dump_compact(o);
}

Result<Report> report_read(std::string_view body) {
  const Json v = TOVRIN_TRY(json::parse_strict(body));
  if (!v.is_object()) return fail("a report is not an object");
  Report r;
  const Json* serves = json::member_at(v, "serves");
  if (!serves || !serves->is_boolean()) return fail("missing field `serves`");
  r.serves = serves->get<bool>();
  const Json* ratio = json::member_at(v, "ratio");
  if (!ratio || !ratio->is_number()) return fail("missing field `ratio`");
  r.ratio = ratio->get<double>();
  const Json* lanes = json::member_at(v, "lanes");
  if (!lanes) return fail("missing field `lanes`");
  auto l = TOVRIN_TRY(report_unsigned<std::uint32_t>(*lanes, "lanes"));
  if (!l) return fail("`lanes` is null");
  r.lanes = *l;
  if (const Json* x = json::member_at(v, "window")) r.window = TOVRIN_TRY(report_unsigned<std::uint32_t>(*x, "window"));
  if (const Json* x = json::member_at(v, "limit")) r.limit = TOVRIN_TRY(report_unsigned<std::uint64_t>(*x, "limit"));
  if (const Json* x = json::member_at(v, "free")) r.free = TOVRIN_TRY(report_unsigned<std::uint64_t>(*x, "free"));
  if (const Json* x = json::member_at(v, "read")) r.read = TOVRIN_TRY(report_number(*x, "read"));
  if (const Json* x = json::member_at(v, "write")) r.write = TOVRIN_TRY(report_number(*x, "write"));
  // load_ms is a number when given: only the optional keys read null as none.
  if (const Json* x = json::member_at(v, "load_ms")) {
    auto ms = TOVRIN_TRY(report_unsigned<std::uint64_t>(*x, "load_ms"));
    if (!ms) return fail("`load_ms` is null");
    r.load_ms = *ms;
  }
  if (const Json* x = json::member_at(v, "continues"); x && !x->is_null()) {
    if (!x->is_boolean()) return fail("`continues` is not a boolean");
    r.continues = x->get<bool>();
  }
  if (const Json* x = json::member_at(v, "species"); x && !x->is_null()) {
    if (!x->is_string()) return fail("`species` is not a string");
    r.species = x->get<std::string>();
  }
  if (const Json* x = json::member_at(v, "size")) r.size = TOVRIN_TRY(report_unsigned<std::uint64_t>(*x, "size"));
  if (const Json* x = json::member_at(v, "running")) r.running = TOVRIN_TRY(report_list_read(*x, "running"));
  if (const Json* x = json::member_at(v, "waiting")) r.waiting = TOVRIN_TRY(report_list_read(*x, "waiting"));
  return r;
}

// ---- the state ----

std::vector<std::shared_ptr<BoardJob>> ReportState::board_snapshot() const {
  std::lock_guard lock(board_lock_);
  return board_;
}

Pace ReportState::pace_read() const {
  std::lock_guard lock(pace_lock_);
  return pace_;
}

void ReportState::pace_seed(std::optional<double> read, std::optional<double> write) {
  // The rates on record come from a file: one that is no speed (0, below it, not
  // finite) would be divided by in every estimate, so it seeds nothing, as a
  // sample of it would count for nothing.
  auto usable = [](std::optional<double> rate) { return rate && std::isfinite(*rate) && *rate > 0; };
  std::lock_guard lock(pace_lock_);
  if (!pace_.read && usable(read)) pace_.read = read;
  if (!pace_.write && usable(write)) pace_.write = write;
}

void ReportState::pace_update(std::optional<double> read, std::optional<double> write) {
  auto smooth = [](std::optional<double>& rate, std::optional<double> s) {
    if (!s || !std::isfinite(*s) || *s <= 0) return;
    rate = rate ? *rate + 0.2 * (*s - *rate) : *s;
  };
  std::lock_guard lock(pace_lock_);
  smooth(pace_.read, read);
  smooth(pace_.write, write);
}

void ReportState::continues_set(std::optional<bool> value) {
  std::lock_guard lock(continues_lock_);
  continues_ = value;
}

std::optional<bool> ReportState::continues_get() const {
  std::lock_guard lock(continues_lock_);
  return continues_;
}

std::unique_ptr<JobTracker> board_add_job(const std::shared_ptr<ReportState>& state, std::uint8_t cls,
                                          std::optional<PeerNode> node, std::string id, std::uint64_t prompt,
                                          std::uint32_t max_tokens, const Expectation& expect, bool include_usage) {
  auto job = std::make_shared<BoardJob>();
  job->id = std::move(id);
  job->prompt = prompt;
  job->tokens = prompt > std::numeric_limits<std::uint64_t>::max() - max_tokens ? std::numeric_limits<std::uint64_t>::max()
                                                                               : prompt + max_tokens;
  job->cached = expect.cached ? std::min(prompt, *expect.cached) : 0;
  job->out = std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_tokens, expect.out.value_or(600)));
  job->side = cls >= 2;
  job->cls = cls;
  if (cls == 1 || cls == 2) job->node = node;
  {
    std::lock_guard lock(state->board_lock_);
    state->board_.push_back(job);
  }
  return std::make_unique<JobTracker>(state, std::move(job), include_usage);
}

// ---- one job ----

void JobTracker::job_mark_started() {
  std::lock_guard lock(job_->times_lock);
  job_->start = Clock::now();
  job_->first.reset();
  job_->written = 0;
}

void JobTracker::job_mark_waiting() {
  std::lock_guard lock(job_->times_lock);
  job_->start.reset();
  job_->first.reset();
}

namespace {

// Whether `key` (quoted, with its colon) is followed by a value that is there: a
// string with something in it, or for `tool_calls` anything but null. A key's own
// quotes can't stand inside a JSON string, where quotes are escaped.
bool key_has_value(std::string_view text, std::string_view key, bool any_value) {
  for (std::size_t at = find_bytes(text, key); at != std::string_view::npos; at = find_bytes(text, key, at + 1)) {
    std::size_t v = at + key.size();
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == '\r' || text[v] == '\n')) ++v;
    if (v >= text.size()) continue;
    if (any_value) {
      if (!text.substr(v).starts_with("null")) return true;
      continue;
    }
    if (text[v] == '"' && v + 1 < text.size() && text[v + 1] != '"') return true;
  }
  return false;
}

}  // namespace

// A streamed chunk's delta brings a token when it has text, reasoning or tool calls.
bool line_brings_token(std::string_view chunk) {
  return key_has_value(chunk, "\"content\":", false) || key_has_value(chunk, "\"reasoning_content\":", false) ||
         key_has_value(chunk, "\"reasoning\":", false) || key_has_value(chunk, "\"tool_calls\":", true);
}

bool JobTracker::job_note_stream_line(std::string_view line) {
  if (!line.starts_with("data:")) return true;
  // Any white space around the chunk (a form feed, a no-break space too), as
  // the relay trims the lines it judges.
  const std::string_view rest = trim_white_space(line.substr(5));
  if (rest.empty() || rest.front() != '{') return true;
  // Nearly every line is one piece of the answer, and all it tells is whether a
  // token came: a look at the text says that. Only a line naming usage is read whole.
  if (find_bytes(rest, "\"usage\"") == std::string_view::npos) {
    if (line_brings_token(rest)) {
      {
        std::lock_guard lock(job_->times_lock);
        if (!job_->first) job_->first = Clock::now();
      }
      job_->written.fetch_add(1);
    }
    return true;
  }
  const Json value = json::parse_or_none(rest).value_or(Json());
  if (!value.is_object()) return true;
  static const Json::json_pointer kDelta("/choices/0/delta");
  if (value.contains(kDelta) && value.at(kDelta).is_object()) {
    const Json& d = value.at(kDelta);
    bool token = false;
    for (const char* k : {"content", "reasoning_content", "reasoning"}) {
      const std::string* s = json::string_at(d, k);
      if (s && !s->empty()) token = true;
    }
    if (const Json* calls = json::member_at(d, "tool_calls"); calls && !calls->is_null()) token = true;
    if (token) {
      {
        std::lock_guard lock(job_->times_lock);
        if (!job_->first) job_->first = Clock::now();
      }
      job_->written.fetch_add(1);
    }
  }
  const Json* usage = json::member_at(value, "usage");
  if (!usage || !usage->is_object()) return true;
  const Json* choices = json::member_at(value, "choices");
  const bool has_choices = choices && choices->is_array() && !choices->empty();
  {
    std::lock_guard lock(usage_lock_);
    record_ = std::move(value);
  }
  return has_choices || include_usage_;
}

void JobTracker::job_note_body(std::string_view body) {
  const Json value = json::parse_or_none(body).value_or(Json());
  if (!value.is_object()) return;
  const Json* usage = json::member_at(value, "usage");
  if (!usage || !usage->is_object()) return;
  job_->written = report_u64_at(value, "/usage/completion_tokens").value_or(0);
  std::lock_guard lock(usage_lock_);
  record_ = std::move(value);
}

void JobTracker::job_finish() {
  if (finished_.exchange(true)) return;
  std::optional<Clock::time_point> start, first;
  {
    std::lock_guard lock(job_->times_lock);
    start = job_->start;
    first = job_->first;
  }
  std::optional<Json> record;
  {
    std::lock_guard lock(usage_lock_);
    record = std::move(record_);
    record_.reset();
  }
  const auto now = Clock::now();
  std::optional<double> to_first, after_first;
  if (start && first) to_first = since_seconds(*start, *first);
  if (first) after_first = since_seconds(*first, now);
  auto [read, write] = timing_samples(record, to_first, after_first, job_->written.load());
  state_->pace_update(read, write);
  std::lock_guard lock(state_->board_lock_);
  std::erase_if(state_->board_, [&](const auto& j) { return j == job_; });
}

bool JobTracker::board_other_reading() const {
  for (const auto& j : state_->board_snapshot()) {
    if (j == job_) continue;
    std::lock_guard lock(j->times_lock);
    if (j->start && !j->first) return true;
  }
  return false;
}

std::pair<std::optional<double>, std::optional<double>> timing_samples(const std::optional<Json>& record,
                                                                       std::optional<double> to_first,
                                                                       std::optional<double> after_first,
                                                                       std::uint64_t written) {
  std::optional<double> read, write;
  const Json* timings = record ? json::member_at(*record, "timings") : nullptr;
  if (timings && timings->is_object()) {
    const Json& t = *timings;
    std::optional<double> count;
    if (auto s = report_num_at(t, "/suffix_prefill_n")) {
      count = *s;
    } else if (auto p = report_num_at(t, "/prompt_n")) {
      const double cached = static_cast<double>(report_u64_at(*record, "/usage/prompt_tokens_details/cached_tokens").value_or(0));
      count = std::max(0.0, *p - cached);
    }
    const auto prompt_ms = report_num_at(t, "/prompt_ms");
    if (count && std::floor(*count) >= 256 && prompt_ms && *prompt_ms / 1000.0 > 0) read = *count / (*prompt_ms / 1000.0);
    const auto n = report_num_at(t, "/predicted_n");
    const auto predicted_ms = report_num_at(t, "/predicted_ms");
    if (n && std::floor(*n) >= 16 && predicted_ms && *predicted_ms / 1000.0 > 0) write = *n / (*predicted_ms / 1000.0);
    return {read, write};
  }
  std::uint64_t n = written;
  if (record) {
    auto prompt = report_u64_at(*record, "/usage/prompt_tokens");
    const std::uint64_t cached = report_u64_at(*record, "/usage/prompt_tokens_details/cached_tokens").value_or(0);
    if (auto c = report_u64_at(*record, "/usage/completion_tokens")) n = *c;
    if (prompt) {
      const std::uint64_t uncached = *prompt > cached ? *prompt - cached : 0;
      if (to_first && *to_first > 0 && uncached >= 256) read = static_cast<double>(uncached) / *to_first;
    }
  }
  const std::uint64_t after = n == 0 ? 0 : n - 1;
  if (after_first && *after_first > 0 && after >= 16) write = static_cast<double>(after) / *after_first;
  return {read, write};
}

double start_estimate(const std::vector<Interval>& intervals, std::uint64_t tokens, std::optional<std::uint64_t> limit,
                      std::uint32_t lanes, double not_before) {
  if (intervals.empty()) return not_before;
  const std::uint32_t slots = std::max<std::uint32_t>(lanes, 1);
  std::vector<double> candidates{not_before};
  for (const auto& i : intervals)
    if (i.end > not_before) candidates.push_back(i.end);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (double t : candidates) {
    std::uint32_t covering = 0;
    std::uint64_t held = tokens;
    for (const auto& i : intervals)
      if (i.start <= t && t < i.end) {
        ++covering;
        held = held > std::numeric_limits<std::uint64_t>::max() - i.tokens ? std::numeric_limits<std::uint64_t>::max()
                                                                            : held + i.tokens;
      }
    if (covering < slots && (!limit || *limit >= held)) return t;
  }
  double latest = not_before;
  for (const auto& i : intervals) latest = std::max(latest, i.end);
  return latest;
}

Report report_build(const ReportState& state, std::uint8_t cls, const std::optional<PeerNode>& node, bool open,
                    Clock::time_point now, bool nvidia) {
  const JobCounter& counter = *state.counter;
  Report r;
  const bool apart = counter.sides_apart();
  const bool other_side_asker = cls >= 2;
  if (counter.window_known()) {
    r.window = counter.context();
    r.limit = counter.usable();
  }
  const auto lanes = counter.count_lanes_snapshot();
  for (const auto& s : lanes)
    if (s.lane == 2 || (s.lane == 1) == other_side_asker) {
      if (r.window) r.free = s.free;
      break;
    }
  std::uint64_t total = counter.slots();
  if (apart) {
    std::uint64_t other_running = 0;
    for (const auto& s : lanes)
      if ((s.lane == 1) != other_side_asker) other_running += s.running();
    const std::uint64_t less = std::max<std::uint64_t>(1, other_running);
    total = total > less ? total - less : 0;
  }
  r.lanes = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
  const Pace pace = state.pace_read();
  r.read = pace.read;
  r.write = pace.write;
  const bool rates = pace.read && pace.write;
  std::vector<Interval> intervals;
  std::vector<std::shared_ptr<BoardJob>> waiting_own, waiting_other;
  for (const auto& job : state.board_snapshot()) {
    if (apart && job->side != other_side_asker) continue;
    std::optional<Clock::time_point> start, first;
    {
      std::lock_guard lock(job->times_lock);
      start = job->start;
      first = job->first;
    }
    if (!start) {
      (job->side ? waiting_other : waiting_own).push_back(job);
      continue;
    }
    ReportEntry e;
    e.tokens = job->tokens;
    if (job_disclosed(*job, cls, node)) e.job = job->id;
    if (rates) {
      double t;
      const double uncached = static_cast<double>(job->prompt > job->cached ? job->prompt - job->cached : 0);
      if (!first) {
        t = std::max(0.0, uncached / *pace.read - since_seconds(*start, now)) + static_cast<double>(job->out) / *pace.write;
      } else {
        const std::uint64_t written = job->written.load();
        t = static_cast<double>(job->out > written ? job->out - written : 0) / *pace.write;
      }
      e.ends_ms = seconds_to_ms(t);
      intervals.push_back({0, t, job->tokens});
    }
    r.running.push_back(std::move(e));
  }
  if (!other_side_asker && !apart) waiting_other.clear();
  double not_before = 0;
  auto add_waiting = [&](const std::shared_ptr<BoardJob>& job) {
    ReportEntry e;
    e.tokens = job->tokens;
    if (job_disclosed(*job, cls, node)) e.job = job->id;
    if (rates) {
      const double start = start_estimate(intervals, job->tokens, r.limit, r.lanes, not_before);
      const double uncached = static_cast<double>(job->prompt > job->cached ? job->prompt - job->cached : 0);
      const double end = start + uncached / *pace.read + static_cast<double>(job->out) / *pace.write;
      intervals.push_back({start, end, job->tokens});
      not_before = start;
      e.starts_ms = seconds_to_ms(start);
      e.ends_ms = seconds_to_ms(end);
    }
    r.waiting.push_back(std::move(e));
  };
  for (const auto& j : waiting_own) add_waiting(j);
  for (const auto& j : waiting_other) add_waiting(j);
  r.serves = open && state.serving();
  r.ratio = counter.count_measure_ratio();
  r.load_ms = 0;
  r.continues = state.continues_get();
  r.species = nvidia ? "pine" : "oak";
  if (state.size() != 0) r.size = state.size();
  return r;
}

}  // namespace tovrin::app::hosting
