// Reasoning replays: per session key, the answers that held reasoning exactly as
// the provider gave them, so that later steps can send them back in place of
// the plain assistant messages the conversation keeps. Process-wide, in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::app {

/// One answer's replay items, held once and shared by every map slot and
/// snapshot that names it.
using KeptAnswer = std::shared_ptr<const std::vector<nlohmann::json>>;

/// Copies of one entry's maps (the kept answers shared, not copied).
struct ReplaySnapshot {
  std::unordered_map<std::string, KeptAnswer> calls;  // call id -> answer
  std::unordered_map<std::uint64_t, KeptAnswer> texts;  // replay_text_hash -> answer
};

struct ReplayEntry {
  std::string key;
  std::unordered_map<std::string, KeptAnswer> calls;
  std::unordered_map<std::uint64_t, KeptAnswer> texts;
};

/// SipHash-1-3 with both keys zero over the text's bytes and one byte 0xFF.
std::uint64_t replay_text_hash(std::string_view text);

/// How a dialect reads its kept items.
struct ReplayDialect {
  /// Whether an answer is worth keeping (it holds reasoning).
  bool (*keeps)(const std::vector<nlohmann::json>& items);
  /// The answer's call ids, in order.
  std::vector<std::string> (*call_ids)(const std::vector<nlohmann::json>& items);
  /// The answer's text, its trailing white space removed.
  std::string (*text)(const std::vector<nlohmann::json>& items);
};

/// Adds one answer to an entry: under each call id, or when there is none
/// under the hash of its text (when not empty). Empties both maps first once
/// they hold more than 4,095 keys. The dialect tells how to read the items.
void replay_entry_fill(ReplayEntry& entry, std::vector<nlohmann::json> items, const ReplayDialect& dialect);

/// At most 16 entries in the order they were made, behind one mutex ("replays
/// lock") held for each whole operation and never with another lock. Any thread.
class ReplayStore {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxKeys = 4095;  // both maps together; more empties them

  explicit ReplayStore(ReplayDialect dialect) : dialect_(dialect) {}
  /// Keeps the answer under the key when the dialect says it holds reasoning;
  /// a new key past 16 pushes out the entry made first.
  void remember(std::string_view key, std::vector<nlohmann::json> items);
  /// Copies of the key's maps; two empty maps when it has no entry.
  ReplaySnapshot snapshot(std::string_view key) const;
  /// Removes the key's entry.
  void forget(std::string_view key);
  std::size_t size() const;

 private:
  ReplayDialect dialect_;
  mutable std::mutex lock_;  // "replays lock"
  std::vector<ReplayEntry> entries_;
};

/// The Responses store: keeps answers with a "reasoning" item; call ids from
/// "function_call" items; the text of "message" items' content.
ReplayStore& responses_replays();
const ReplayDialect& responses_replay_dialect();

void replays_remember(std::string_view key, std::vector<nlohmann::json> items);
ReplaySnapshot replays_snapshot(std::string_view key);
void replays_forget(std::string_view key);

/// The kept answer an assistant message is sent back as: with call ids, the one
/// kept under the first id when the dialect reads the same ids from it, in the
/// same order; without, the one kept under the hash of `text` (its trailing
/// white space already removed). Null when none fits.
const std::vector<nlohmann::json>* replay_kept_answer(const ReplaySnapshot& snapshot, const ReplayDialect& dialect,
                                                      const std::vector<std::string>& call_ids, std::string_view text);

}  // namespace tovrin::app
