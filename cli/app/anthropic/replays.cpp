// The Anthropic replay store: the shared store read the Messages way.
#include "cli/app/anthropic/replays.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/json.hpp"

namespace tovrin::app {

using tovrin::json::Json;

namespace {

const std::string* type_of(const Json& block) {
  if (!block.is_object()) return nullptr;
  auto it = block.find("type");
  return it != block.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool keeps(const std::vector<Json>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const Json& b) {
    const std::string* t = type_of(b);
    return t && (*t == "thinking" || *t == "redacted_thinking");
  });
}

std::vector<std::string> call_ids(const std::vector<Json>& blocks) {
  std::vector<std::string> ids;
  for (const auto& b : blocks) {
    const std::string* t = type_of(b);
    if (!t || *t != "tool_use") continue;
    if (auto id = b.find("id"); id != b.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::string text(const std::vector<Json>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    const std::string* t = type_of(b);
    if (!t || *t != "text") continue;
    auto it = b.find("text");
    if (it == b.end() || !it->is_string()) continue;
    if (!first) out += "\n\n";
    out += it->get_ref<const std::string&>();
    first = false;
  }
  return std::string(trim_white_space_end(out));
}

}  // namespace

const ReplayDialect& anthropic_replay_dialect() {
  static const ReplayDialect dialect{keeps, call_ids, text};
  return dialect;
}

ReplayStore& anthropic_replays() {
  static ReplayStore store(anthropic_replay_dialect());
  return store;
}

void anthropic_replays_remember(std::string_view key, std::vector<Json> blocks) {
  anthropic_replays().remember(key, std::move(blocks));
}
ReplaySnapshot anthropic_replays_snapshot(std::string_view key) { return anthropic_replays().snapshot(key); }
void anthropic_replays_forget(std::string_view key) { anthropic_replays().forget(key); }

}  // namespace tovrin::app
