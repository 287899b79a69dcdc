// The pool: one chat job for an opened private group goes to the computer
// expected to answer it soonest. It keeps what each computer last reported,
// plans the order in which to try them, sends the job, relays the answer and,
// when a computer fails, carries the job on to the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encodings.hpp"
#include "base/error.hpp"
#include "base/http_types.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/app/places/answer.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::app::proxy {
class ChunkTree;
}

namespace tovrin::app::groups {

// ---- a job's kind and shape ----

/// Who asks: 0 a question or an agent's step, 1 a helper's step, 2 a long answer.
using JobKind = std::uint8_t;
inline constexpr JobKind kJobAsk = 0, kJobHelper = 1, kJobLong = 2;

/// The answer length expected of a kind until five answers are recorded.
std::uint64_t job_default_answer(JobKind kind);

/// The fingerprint of a conversation up to and including one message, and the
/// estimated tokens of that prefix.
struct PrefixHash {
  std::uint64_t hash = 0;
  std::uint64_t tokens = 0;
  bool operator==(const PrefixHash&) const = default;
};

struct JobShape {
  std::vector<PrefixHash> marks;
  std::optional<std::uint32_t> max_tokens;  // the request's own answer limit
  std::uint64_t text_tokens = 0;            // without pictures, before a computer's ratio
  std::uint64_t other_tokens = 0;           // the pictures
  std::uint64_t answer_tokens = 1;          // the answer length to expect, at least 1
};

/// (text tokens, picture tokens) of a Chat Completions request.
std::pair<std::uint64_t, std::uint64_t> request_token_estimate(const json::Json& request);
JobShape job_shape_of(const json::Json& request, JobKind kind);
void job_shape_set_answer(JobShape& shape, std::uint64_t expected);
/// One mark per message, from one running hash over the tools and messages:
/// the hash starts with the tools' compact text (none when absent) and 0xFF.
std::vector<PrefixHash> job_marks(const json::Json& request);
/// One mark per element of `messages` (none when it isn't a list): each
/// element's compact text and 0xFF go into `hasher`, their length into
/// `count`; the mark is the hash so far and `count` / 3 rounded up.
std::vector<PrefixHash> message_prefix_hashes(const json::Json& messages, SipHasher13& hasher, std::uint64_t& count);
/// "out={}; cached={}".
std::string expect_text(std::uint64_t answer_tokens, std::uint64_t cached);

/// One computer that may take a job. No node: this computer's own engine.
struct Candidate {
  std::optional<net::EndpointAddress> addr;
  Whose whose;
  std::optional<NodeId> node;
};

// ---- host reports ----

// The report a host writes is the one the pool reads: one definition of its
// fields. A report read here always carries its lanes.
using ReportEntry = hosting::ReportEntry;
using Report = hosting::Report;
/// Reads a report (hosting's reader, beside its writer).
using hosting::report_read;

/// A job sized for one computer's report.
struct JobSizing {
  std::uint64_t input = 0;      // prompt and pictures as that computer counts them, plus 256
  std::uint64_t allowance = 0;  // room for the answer
  std::uint64_t total = 0;      // what the job occupies in its engine
  bool too_long = false;
  std::uint64_t need = 0;  // when too long: input + 512
};
JobSizing shape_fits_report(const Report& report, const JobShape& shape);

// ---- the pool table ----

struct RecentJob {
  std::chrono::steady_clock::time_point sent_at;
  std::vector<PrefixHash> marks;
};
struct SentJob {
  std::chrono::steady_clock::time_point sent_at;
  std::uint64_t ticket = 0;
  std::uint64_t tokens = 0;
  double seconds = 0;
};
struct PoolEntry {
  std::optional<double> round_trip_s;
  bool asked = false;             // an ask has ended
  std::optional<Report> report;   // none after a failed ask
  std::chrono::steady_clock::time_point reported_at{};
  std::deque<RecentJob> recent;   // at most 8, oldest first
  std::vector<SentJob> sent;
};
/// What the group has learned of each computer (no node: this computer).
struct PoolTable {
  std::mutex lock;  // "pool lock"
  std::map<std::optional<NodeId>, PoolEntry> entries;
  SteadyClock steady = system_steady_clock();
};
std::shared_ptr<PoolTable> pool_table_new(SteadyClock steady = system_steady_clock());

/// A job a computer is working on; dropping it forgets the job's room there.
class SentTicket {
 public:
  SentTicket(std::shared_ptr<PoolTable> table, std::uint64_t ticket, std::optional<NodeId> node)
      : table_(std::move(table)), ticket_(ticket), node_(std::move(node)) {}
  SentTicket(SentTicket&& o) noexcept : table_(std::move(o.table_)), ticket_(o.ticket_), node_(std::move(o.node_)) {}
  SentTicket& operator=(SentTicket&&) = delete;
  SentTicket(const SentTicket&) = delete;
  ~SentTicket();

 private:
  std::shared_ptr<PoolTable> table_;
  std::uint64_t ticket_;
  std::optional<NodeId> node_;
};

/// One computer's answer to GET /v1/report.
struct AskedReport {
  std::optional<NodeId> node;
  std::chrono::steady_clock::time_point started, ended;
  std::optional<Report> report;
};
Task<AskedReport> pool_ask_report(OpenGrove grove, Candidate candidate);
/// Asks the computers whose report is out of date (every one with `force`)
/// and keeps their answers.
Task<void> pool_refresh(OpenGrove grove, std::vector<Candidate> candidates, bool force);
/// Where to reach a member computer; none for this computer.
std::optional<net::EndpointAddress> pool_where_is(const RoutingState& grove, const Candidate& candidate);

struct Expectation {
  std::uint64_t tokens = 0;
  double seconds = 0;
};
std::optional<SentTicket> pool_note_sent(PoolTable& table, const std::shared_ptr<PoolTable>& shared,
                                         const std::optional<NodeId>& node, const std::vector<PrefixHash>& marks,
                                         std::optional<Expectation> expectation);
std::optional<Expectation> pool_expect(PoolTable& table, const std::optional<NodeId>& node, const JobShape& shape,
                                       std::uint64_t cached);
bool pool_continues(PoolTable& table, const std::optional<NodeId>& node);
std::optional<double> pool_waiting_left(PoolTable& table, const std::optional<NodeId>& node, std::string_view job);

// ---- planning ----

struct Ready {
  double wait_s = 0, prompt_s = 0, answer_s = 0, load_s = 0, round_trip_s = 0;
  double total() const { return wait_s + prompt_s + answer_s + load_s + round_trip_s; }
};
struct TooLong {
  std::optional<std::uint32_t> window;
  std::uint64_t need = 0;
};
struct NotServing {};
struct Unsure {};
using Estimate = std::variant<Ready, TooLong, NotServing, Unsure>;

struct Plan {
  std::vector<std::size_t> order;
  std::vector<Estimate> estimates;
  std::vector<std::uint64_t> cached;
  std::vector<std::string> labels;
};
using PlanOrTooLong = std::variant<Plan, TooLong>;

/// The positions in [from, to) whose estimate passes `test`, ascending. Pure.
std::vector<std::size_t> schedule_positions_where(const std::vector<Estimate>& candidates, std::size_t from,
                                                  std::size_t to, const std::function<bool(const Estimate&)>& test);
/// The positions in [from, to) of the computers free to take the job (ready). Pure.
std::vector<std::size_t> schedule_positions_free(const std::vector<Estimate>& candidates, std::size_t from,
                                                 std::size_t to);
/// The order in which to try a job's computers: the ready ones fastest first
/// (the one holding most of a sticky conversation kept first unless another is
/// more than a fifth faster; never for helpers), then the unsure, then those
/// serving nothing; too-long ones get no place. Pure.
std::vector<std::size_t> schedule_order(const std::vector<Estimate>& estimates, bool sticky, std::size_t cached_index,
                                        JobKind kind);
/// The first moment from `floor` at which a job of `tokens` fits beside the
/// scheduled ones: fewer than `lanes` running and, with a limit, their tokens
/// and its own within it.
struct ScheduledJob {
  double start = 0, end = 0;
  std::uint64_t tokens = 0;
};
double report_earliest_start(const std::vector<ScheduledJob>& schedule, std::uint64_t tokens,
                             std::optional<std::uint64_t> limit, std::uint32_t lanes, double floor);
Estimate pool_estimate(const std::optional<Report>& report, std::optional<double> read_median,
                       std::optional<double> write_median, const std::vector<std::pair<std::uint64_t, double>>& sent,
                       double age_s, std::uint64_t cached, double round_trip_s, const JobShape& shape);
std::uint64_t pool_cached_tokens(const std::deque<RecentJob>& recent, const std::vector<PrefixHash>& marks,
                                 std::chrono::steady_clock::time_point now);
std::string pool_computer_label(const std::optional<std::string>& species, const Whose& whose);
PlanOrTooLong pool_plan(RoutingState& grove, const std::vector<Candidate>& candidates, const JobShape& shape,
                        JobKind kind, const std::vector<std::size_t>& excluded);

/// The answer lengths of recent jobs, per model and kind: the median of the
/// last 32 once five are kept, else the kind's default. One per process.
void schedule_note_answer_length(std::string_view model, JobKind kind, std::uint64_t length);
std::uint64_t schedule_answer_length(std::string_view model, JobKind kind);

// ---- sending ----

/// A computer's answer as it began.
struct SentAnswer {
  places::ChunkSource body;
  std::uint16_t status = 0;
  bool from_host = true;  // from a hosting process, not straight from an engine
};
/// Sends the job to one computer; the answer's head, or why none came.
Task<std::expected<SentAnswer, std::string>> pool_send_job(OpenGrove grove, Candidate candidate, json::Json request,
                                                           std::string job, std::string expect);
/// The answer's x-tovrin-receipt, kept only when every byte is visible ASCII or a tab.
std::optional<std::string> pool_receipt_of(const http::Headers& headers);
/// A member computer's answer to `request`, watched so the work it did is
/// counted in give-and-take (`receipt` the answer's header) when `node` is a
/// friend's computer of the opened group; any other answer is given back as it
/// is. The record is made off the I/O threads.
Task<places::ChunkSource> pool_note_give_take(OpenGrove grove, NodeId node, const json::Json& request,
                                              std::optional<std::string> receipt, places::ChunkSource body);
/// Gathers an error answer's body: at most 65,536 bytes, each piece within 4 s.
Task<std::string> pool_read_error_body(places::ChunkSource& body);
/// 16 random bytes as 32 lowercase hexadecimal digits.
std::string pool_job_id();
/// The zero-based attempt an id's ".attemptN" ending names.
std::uint64_t attempt_number_of(const std::optional<std::string>& id);

// ---- relaying ----

struct AnswerLine {
  enum class Kind { error, done, delta, finished, other };
  Kind kind = Kind::other;
  std::optional<std::uint64_t> status;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> content;
  bool tool_calls = false;
  bool finished = false;
};
/// What one line of a member's streamed answer says; a line with invalid UTF-8
/// is read repaired. The second form reads the JSON into `tree` (its room kept
/// from line to line), the first into a tree of its own.
AnswerLine answer_line_read(std::string_view line);
AnswerLine answer_line_read(std::string_view line, proxy::ChunkTree& tree);
json::Json continue_body(const json::Json& request, const std::string& partial, std::uint64_t pieces_written);
std::string group_error_event(std::string_view message);

/// Why a group job or route found no computer for `model`: the group's own note
/// when it has one, else "no computer in the private group serves {model} right
/// now" through `grove_hosts_phrase`.
std::string no_computer_serves_words(RoutingState& grove, std::string_view model);
/// Why a group job ended with every computer tried: "no host in the private
/// group took the job ({last})".
std::string no_host_took_job_words(std::string_view last);

// ---- the job ----

/// What a served job answers: an HTTP status and its body.
struct JobAnswer {
  std::uint16_t status = 200;
  places::ChunkSource body;
};
/// One chat job for the group: candidates, shape, plan, then the answer of the
/// computer that took it, or a sentence for the person.
Task<std::expected<JobAnswer, std::string>> pool_serve_job(OpenGrove grove, json::Json request, JobKind kind);
Task<std::vector<Candidate>> pool_candidates(OpenGrove grove, std::string model);
std::uint32_t window_margin(std::uint32_t window);
/// The end of the sentence of a step too large for every computer when no
/// other model of the group holds it.
inline constexpr std::string_view kTooLongEnding = "no model there holds it: /compact makes the conversation shorter";

/// Whether the pool's words are its refusal of a step too large for every
/// computer's window, whichever way the sentence ends (another model that
/// holds it, or none); the route answers that refusal with 413.
inline bool pool_step_too_long(std::string_view words) {
  return words.starts_with("this step needs about ") && words.find(", so it wasn't sent; ") != std::string_view::npos;
}

}  // namespace tovrin::app::groups
