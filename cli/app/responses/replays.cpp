// The replay stores' shared machinery and the Responses store.
#include "cli/app/responses/replays.hpp"

#include <algorithm>
#include <span>

#include "base/encodings.hpp"
#include "base/text.hpp"

namespace tovrin::app {

std::uint64_t replay_text_hash(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(0, 0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void replay_entry_fill(ReplayEntry& entry, std::vector<nlohmann::json> items, const ReplayDialect& dialect) {
  if (entry.calls.size() + entry.texts.size() > ReplayStore::kMaxKeys) {
    entry.calls.clear();
    entry.texts.clear();
  }
  const std::vector<std::string> ids = dialect.call_ids(items);
  std::string text = ids.empty() ? dialect.text(items) : std::string();
  auto kept = std::make_shared<const std::vector<nlohmann::json>>(std::move(items));
  if (!ids.empty()) {
    for (const auto& id : ids) entry.calls[id] = kept;
  } else if (!text.empty()) {
    entry.texts[replay_text_hash(text)] = kept;
  }
}

void ReplayStore::remember(std::string_view key, std::vector<nlohmann::json> items) {
  if (!dialect_.keeps(items)) return;
  std::lock_guard guard(lock_);
  for (auto& entry : entries_) {
    if (entry.key == key) {
      replay_entry_fill(entry, std::move(items), dialect_);
      return;
    }
  }
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  ReplayEntry entry{.key = std::string(key), .calls = {}, .texts = {}};
  replay_entry_fill(entry, std::move(items), dialect_);
  entries_.push_back(std::move(entry));
}

ReplaySnapshot ReplayStore::snapshot(std::string_view key) const {
  std::lock_guard guard(lock_);
  for (const auto& entry : entries_)
    if (entry.key == key) return ReplaySnapshot{.calls = entry.calls, .texts = entry.texts};
  return {};
}

void ReplayStore::forget(std::string_view key) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const ReplayEntry& e) { return e.key == key; });
}

std::size_t ReplayStore::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

const std::vector<nlohmann::json>* replay_kept_answer(const ReplaySnapshot& snapshot, const ReplayDialect& dialect,
                                                      const std::vector<std::string>& call_ids, std::string_view text) {
  if (!call_ids.empty()) {
    auto hit = snapshot.calls.find(call_ids.front());
    return hit != snapshot.calls.end() && dialect.call_ids(*hit->second) == call_ids ? hit->second.get() : nullptr;
  }
  if (snapshot.texts.empty()) return nullptr;
  auto hit = snapshot.texts.find(replay_text_hash(text));
  return hit != snapshot.texts.end() ? hit->second.get() : nullptr;
}

namespace {

bool is_type(const nlohmann::json& item, std::string_view type) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

bool responses_keeps(const std::vector<nlohmann::json>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& i) { return is_type(i, "reasoning"); });
}

std::vector<std::string> responses_call_ids(const std::vector<nlohmann::json>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    if (!is_type(item, "function_call")) continue;
    auto it = item.find("call_id");
    if (it != item.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

std::string responses_text(const std::vector<nlohmann::json>& items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!is_type(item, "message")) continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
      if (!first) out += "\n\n";
      out += t->get_ref<const std::string&>();
      first = false;
    }
  }
  return std::string(trim_white_space_end(out));
}

}  // namespace

const ReplayDialect& responses_replay_dialect() {
  static const ReplayDialect dialect{responses_keeps, responses_call_ids, responses_text};
  return dialect;
}

ReplayStore& responses_replays() {
  static ReplayStore store(responses_replay_dialect());
  return store;
}

void replays_remember(std::string_view key, std::vector<nlohmann::json> items) {
  responses_replays().remember(key, std::move(items));
}
ReplaySnapshot replays_snapshot(std::string_view key) { return responses_replays().snapshot(key); }
void replays_forget(std::string_view key) { responses_replays().forget(key); }
}  // namespace tovrin::app
