// The engine's book: what the engine's serving plugin reports in receipts.jsonl
// (the model it activated, each generation finished or aborted), read as it is
// written and kept so a job's end can find the engine's own account of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/runtime.hpp"

namespace tovrin::app::hosting {

/// The model the engine activated.
struct Activation {
  std::uint64_t at_ms = 0;
  std::string model_id;
  std::string model_sha256;
  std::string tokenizer_id;
  std::string tokenizer_binding;
  std::uint64_t vocab_size = 0;
};

/// One generation as the engine reports it.
struct Generation {
  std::uint64_t at_ms = 0;
  std::string job;
  std::string model_sha256;
  std::uint64_t prompt_tokens = 0;
  std::string prompt_digest;
  std::uint64_t generated_tokens = 0;
  std::string generated_digest;
  std::optional<std::string> termination;
  std::optional<std::uint64_t> generation_us;
  std::optional<std::uint64_t> first_token_us;
  std::vector<std::uint32_t> generated_ids;
};

/// One line of receipts.jsonl.
struct EngineRecord {
  enum class Kind { activated, finished, aborted };
  Kind kind = Kind::activated;
  Activation activation;
  Generation generation;
};

/// Reads one line; nothing when it isn't an engine record. Keys this program does
/// not use (request_id, session_id, final_position, proposals) may hold anything. Pure.
std::optional<EngineRecord> engine_record_parse(std::string_view line);

/// A job's record taken from the book.
struct TakenJob {
  Generation generation;
  bool aborted = false;
};

/// The book: one per hosting run, shared by reference. Each operation holds one
/// of its three locks ("book lock") for a moment and never across a wait; every
/// applied record wakes the tasks waiting for a change. Any thread.
class EngineBook {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit EngineBook(Clock clock = {});

  /// Sets the listener's start (records from before it aren't counted as served).
  void listen_start(std::uint64_t now_ms);
  void book_apply_record(const EngineRecord& record);
  void book_put_job(Generation generation, bool aborted);
  std::optional<TakenJob> book_take_job(const std::string& job);
  /// Notes a job of this computer's own, so its record isn't counted as served. The
  /// set keeps the newest 10,000 ids, dropping the oldest.
  void book_note_own_job(const std::string& job);
  std::optional<Activation> engine_book_snapshot() const;
  void book_clear_model();
  std::uint64_t book_jobs_served() const;
  std::size_t own_jobs_count() const;

  /// Waits up to `limit` for the job's record, looking again at every change of
  /// the book and once more at the deadline.
  Task<std::optional<TakenJob>> wait_for_job(std::string job, std::chrono::steady_clock::duration limit);

 private:
  struct Entry {
    Generation generation;
    std::chrono::steady_clock::time_point stored;
    bool aborted = false;
  };
  bool forget_own(const std::string& job);

  Clock clock_;
  Watch<std::uint64_t> changes_{0};
  mutable std::mutex jobs_lock_;  // "book lock"
  std::unordered_map<std::string, Entry> jobs_;
  mutable std::mutex activation_lock_;  // "book lock"
  std::optional<Activation> activation_;
  mutable std::mutex own_lock_;  // "book lock"
  std::list<std::string> own_order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> own_;
  std::atomic<std::uint64_t> served_{0};
  std::atomic<std::uint64_t> listen_start_ms_{0};
};

/// Follows a file of JSON lines as it grows: each pass reads what was appended
/// since the last, and a file replaced by another (a new inode) is read from its
/// start. A last line without its line end waits for it. Blocking; one thread.
class LineFollower {
 public:
  explicit LineFollower(std::filesystem::path path) : path_(std::move(path)) {}
  /// The complete lines appended since the last pass (line ends removed).
  std::vector<std::string> poll();

 private:
  std::filesystem::path path_;
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> inode_;
  std::string pending_;
};

/// Follows the engine's receipts.jsonl into the book until cancelled: at each of the
/// kernel's notices of a change to it, and at least once a second (every 5 ms where
/// the kernel gives no notices). Lines that aren't records are skipped.
Task<void> engine_log_follow(std::filesystem::path receipts, EngineBook& book);
/// The book's listener: sets its start to now (records from before it aren't
/// counted as served), then follows receipts.jsonl into it until cancelled.
Task<void> book_listen(std::shared_ptr<EngineBook> book, std::filesystem::path receipts);

}  // namespace tovrin::app::hosting
