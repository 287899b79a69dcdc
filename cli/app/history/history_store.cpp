// Reading the history store into its numbered list.
#include "cli/app/history/history_store.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string history_text(const Json& record, const char* key) {
  const std::string* text = json::string_at(record, key);
  return text ? *text : std::string();
}

// An unsigned whole number, however the JSON holds it; anything else is 0.
std::uint64_t history_unsigned(const Json* value) { return agent::json_count(value).value_or(0); }

std::string history_kind(const Json& record) {
  return record.is_object() ? history_text(record, "record") : std::string();
}

std::optional<HistoryItem> conversation_item(const fs::path& path, const std::vector<Json>& records) {
  const Json* opening = nullptr;
  const Json* question = nullptr;
  HistoryItem item;
  item.path = path;
  for (const Json& r : records) {
    const std::string kind = history_kind(r);
    if (kind == "conversation" && !opening) opening = &r;
    if (kind == "question") {
      if (!question) question = &r;
      ++item.count;
    }
    if (kind == "answer") item.spent = agent::saturating_add(item.spent, history_unsigned(json::member_at(r, "cost")));
  }
  if (!opening || !question) return std::nullopt;
  if (const std::string* grove = json::string_at(*opening, "grove"))
    item.place = "private group " + *grove;
  else
    item.place = "public network \u00b7 " + short_model_name(history_text(*opening, "model"));
  item.first = history_text(*question, "text");
  item.at_ms = history_unsigned(json::member_at(*opening, "at_ms"));
  return item;
}

// A folder's last component: a trailing "/" or "." doesn't end it, and a path
// that ends in ".." or is only its root has none.
std::string history_last_component(const fs::path& folder) {
  std::string last;
  for (const fs::path& part : folder) {
    const std::string text = part.string();
    if (text.empty() || text == "." || part == folder.root_path() || text == "/") continue;
    last = text;
  }
  return last == ".." ? std::string() : last;
}

std::optional<HistoryItem> task_item(const fs::path& path, const std::vector<Json>& records) {
  const Json* task = nullptr;
  const Json* message = nullptr;
  HistoryItem item;
  item.path = path;
  item.is_task = true;
  for (const Json& r : records) {
    const std::string kind = history_kind(r);
    if (kind == "task" && !task) task = &r;
    if (kind == "message" && !message) message = &r;
    if (kind == "reply") ++item.count;
  }
  if (!task) return std::nullopt;
  item.spent = agent::attempts_sum_side_costs(records);
  const std::string* folder = json::string_at(*task, "folder");
  item.place = "tovrin code in " + (folder ? history_last_component(fs::path(*folder)) : std::string());
  item.first = message ? history_text(*message, "text") : std::string();
  item.at_ms = history_unsigned(json::member_at(*task, "at_ms"));
  item.name = agent::task_name_from_records(records);
  return item;
}

void history_visit(const fs::path& folder, bool tasks, const agent::LineSealing* sealing,
                   std::vector<HistoryItem>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".jsonl") continue;
    auto records = agent::read_file_lines(path, sealing);
    if (!records) continue;
    auto item = tasks ? task_item(path, *records) : conversation_item(path, *records);
    if (item) out.push_back(std::move(*item));
  }
}

}  // namespace

fs::path history_dir(const fs::path& home) { return home / "history"; }

std::vector<HistoryItem> history_list(const fs::path& home) {
  const auto sealing = record_line_sealing();
  std::vector<HistoryItem> items;
  history_visit(history_dir(home), false, sealing.get(), items);
  history_visit(home / "code" / "sessions", true, sealing.get(), items);
  std::stable_sort(items.begin(), items.end(), [](const HistoryItem& a, const HistoryItem& b) {
    if (a.at_ms != b.at_ms) return a.at_ms > b.at_ms;
    return a.path > b.path;
  });
  return items;
}

}  // namespace tovrin::app
