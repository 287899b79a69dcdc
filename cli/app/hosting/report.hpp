// The host report: what a chat job sent here now would meet (whether this host
// takes it, the window and the room left, lanes, speeds, and the running and
// waiting jobs with their expected starts and ends), and the board of jobs
// behind it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/app/hosting/job_counter.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::hosting {

using PeerNode = std::array<std::uint8_t, 32>;

/// What the asker expects of a job ("x-tovrin-expect").
struct Expectation {
  std::optional<std::uint64_t> out;
  std::optional<std::uint64_t> cached;
};

/// One job in a report.
struct ReportEntry {
  std::uint64_t tokens = 0;
  std::optional<std::uint64_t> starts_ms;
  std::optional<std::uint64_t> ends_ms;
  std::optional<std::string> job;
  bool operator==(const ReportEntry&) const = default;
};

/// The report, its keys in this order.
struct Report {
  bool serves = false;
  std::optional<std::uint32_t> window;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> free;
  double ratio = 1.0;
  std::uint32_t lanes = 0;
  std::optional<double> read;
  std::optional<double> write;
  std::uint64_t load_ms = 0;
  std::optional<bool> continues;
  std::optional<std::string> species;
  std::optional<std::uint64_t> size;
  std::vector<ReportEntry> running;
  std::vector<ReportEntry> waiting;
  bool operator==(const Report&) const = default;
};

/// The report as its JSON text. Pure.
std::string report_json(const Report& report);
/// A report read from its JSON text, as the pool reads every host's: other keys
/// skipped, a repeated key or a missing serves, ratio or lanes (an entry's
/// tokens) is an error, and null is none only for the keys that may be none
/// (not load_ms, not the two lists). Pure.
Result<Report> report_read(std::string_view body);

/// Smoothed reading and writing speeds, tokens a second.
struct Pace {
  std::optional<double> read;
  std::optional<double> write;
};

/// One admitted chat job on the board.
struct BoardJob {
  std::string id;
  std::uint64_t tokens = 0;
  std::uint64_t prompt = 0;
  std::uint64_t cached = 0;
  std::uint64_t out = 1;
  std::mutex times_lock;  // "times lock"
  std::optional<std::chrono::steady_clock::time_point> start;
  std::optional<std::chrono::steady_clock::time_point> first;
  std::atomic<std::uint64_t> written{0};
  bool side = false;  // class 2 or 3
  std::uint8_t cls = 0;
  std::optional<PeerNode> node;  // classes 1 and 2
};

/// The state behind the reports, one per hosting run.
class ReportState {
 public:
  explicit ReportState(std::shared_ptr<JobCounter> counter) : counter(std::move(counter)) {}
  const std::shared_ptr<JobCounter> counter;

  std::vector<std::shared_ptr<BoardJob>> board_snapshot() const;
  Pace pace_read() const;
  /// Each rate still absent takes the measured one.
  void pace_seed(std::optional<double> read, std::optional<double> write);
  /// Smooths each finite positive sample in: rate + 0.2 × (sample − rate).
  void pace_update(std::optional<double> read, std::optional<double> write);
  void continues_set(std::optional<bool> value);
  std::optional<bool> continues_get() const;
  /// The model's files' size in bytes, as the report tells it.
  void report_set_size(std::uint64_t bytes) { size_ = bytes; }
  std::uint64_t size() const { return size_; }
  void set_serving(bool serving) { serving_ = serving; }
  bool serving() const { return serving_; }
  /// 1 while the engine holds the model, 0 once it is stopped or released.
  void report_engine_loaded_set(std::uint32_t v) { engine_loaded_ = v; }
  bool report_engine_loaded() const { return engine_loaded_ != 0; }

 private:
  friend class JobTracker;
  friend std::unique_ptr<class JobTracker> board_add_job(const std::shared_ptr<ReportState>&, std::uint8_t,
                                                         std::optional<PeerNode>, std::string, std::uint64_t,
                                                         std::uint32_t, const Expectation&, bool);
  mutable std::mutex board_lock_;  // "board lock"
  std::vector<std::shared_ptr<BoardJob>> board_;
  mutable std::mutex pace_lock_;  // "pace lock"
  Pace pace_;
  mutable std::mutex continues_lock_;  // "continues lock"
  std::optional<bool> continues_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<bool> serving_{true};
  std::atomic<std::uint32_t> engine_loaded_{0};
};

/// Whether a streamed chunk's text (the JSON after "data:") brings a token: a
/// non-empty content, reasoning_content or reasoning string, or tool calls that
/// aren't null. A scan of the text, not a parse: the tracker's look at each piece.
bool line_brings_token(std::string_view chunk);

/// One chat job's handle on the board, owned by its handler. Destroying it
/// finishes the job (once).
class JobTracker {
 public:
  JobTracker(std::shared_ptr<ReportState> state, std::shared_ptr<BoardJob> job, bool include_usage)
      : state_(std::move(state)), job_(std::move(job)), include_usage_(include_usage) {}
  ~JobTracker() { job_finish(); }
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;

  /// The job was sent to the engine: start now, no first token, nothing written.
  void job_mark_started();
  /// The job waits again (the engine had no room).
  void job_mark_waiting();
  /// Notes one line of the engine's stream; whether it goes on to the asker.
  bool job_note_stream_line(std::string_view line);
  /// Notes an answer in one piece.
  void job_note_body(std::string_view body);
  /// Takes the timing samples, updates the pace and takes the job off the board; once.
  void job_finish();
  /// Whether another job on the board has started and has no first token yet.
  bool board_other_reading() const;
  const BoardJob& job() const { return *job_; }

 private:
  mutable std::mutex usage_lock_;  // "usage lock"
  std::optional<json::Json> record_;
  std::shared_ptr<ReportState> state_;
  std::shared_ptr<BoardJob> job_;
  std::atomic<bool> finished_{false};
  bool include_usage_ = false;
};

/// Puts a new job (waiting, nothing written) at the end of the board.
std::unique_ptr<JobTracker> board_add_job(const std::shared_ptr<ReportState>& state, std::uint8_t cls,
                                          std::optional<PeerNode> node, std::string id, std::uint64_t prompt,
                                          std::uint32_t max_tokens, const Expectation& expect, bool include_usage);

/// Builds the report for an asker of `cls` (with its node id) whose side is open or not.
Report report_build(const ReportState& state, std::uint8_t cls, const std::optional<PeerNode>& node, bool open,
                    std::chrono::steady_clock::time_point now, bool nvidia);

/// An interval of the start estimate: start and end in seconds from now, tokens.
struct Interval {
  double start = 0;
  double end = 0;
  std::uint64_t tokens = 0;
};
/// The earliest time (seconds from now) a waiting job of `tokens` can start. Pure.
double start_estimate(const std::vector<Interval>& intervals, std::uint64_t tokens, std::optional<std::uint64_t> limit,
                      std::uint32_t lanes, double not_before);
/// Read and write samples from the kept answer record, the time to the first token,
/// the time from it to the end (seconds) and the tokens counted. Pure.
std::pair<std::optional<double>, std::optional<double>> timing_samples(const std::optional<json::Json>& record,
                                                                       std::optional<double> to_first,
                                                                       std::optional<double> after_first,
                                                                       std::uint64_t written);
/// Seconds as whole milliseconds, as the machine line writes them.
using rings::seconds_to_ms;

/// Whether this computer has an NVIDIA GPU (one of nvidia-smi's usual places, or the driver's file).
/// Blocking (looks at those files).
bool has_nvidia_gpu();

}  // namespace tovrin::app::hosting
