// receipts.jsonl: appending the line of a checked receipt, reading the lines back
// one per entry, and counting them.
#include <algorithm>
#include <chrono>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/central/receipts.hpp"
#include "cli/app/secrets/sealing_key.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::central {
namespace {

constexpr const char* kFileName = "receipts.jsonl";

bool job_missing(const json::Json& line) {
  auto job = line.find("job");
  return job == line.end() || job->is_null();
}

}  // namespace

json::Json receipt_view_json(const ReceiptView& r) {
  return json::Json{{"checkpoint", r.checkpoint}, {"entry", r.entry}, {"log_index", r.log_index},
                    {"proof", r.proof}, {"ring", r.ring}};
}

Status receipt_keep(const std::filesystem::path& home, const ReceiptView& receipt, const rings::LedgerEntry& entry,
                    const json::Json& job) {
  auto op = rings::ledger_op_read_strict(entry.op);
  if (!op) return {};
  const auto* settle = std::get_if<rings::OpSettle>(&*op);
  if (!settle) return {};
  json::Json line = json::Json::object();
  line["at_ms"] = hosting::unix_now_ms();
  line["charged"] = settle->charged;
  line["entry"] = entry.index;
  line["hold"] = hex_encode(std::span<const std::uint8_t>(settle->id));
  line["host"] = settle->legs.empty() ? json::Json(nullptr)
                                      : json::Json(hex_encode(std::span<const std::uint8_t>(settle->legs[0].account)));
  line["job"] = job;
  line["receipt"] = receipt_view_json(receipt);
  line["record"] = "receipt";
  line["ring"] = receipt.ring;
  line["settled_ms"] = entry.time_ms;
  // A folder that can't be made is the system's error as it stands.
  if (Status made = files::ensure_private_dir(home); !made) return std::unexpected(Error::from_errno(made.error().os_errno()));
  return files::append_line_opening(home / kFileName, seal_line_if_keyed(json::dump_compact(line)));
}

std::vector<json::Json> receipts_read(const std::filesystem::path& home) {
  std::vector<json::Json> kept;
  // A file that can't be read keeps nothing.
  auto lines = read_record_lines(home / kFileName);
  if (!lines) return kept;
  for (auto& value_in : *lines) {
    json::Json* value = &value_in;
    if (!value->is_object()) continue;
    auto record = value->find("record");
    if (record == value->end() || !record->is_string() || record->get<std::string>() != "receipt") continue;
    auto entry = value->find("entry");
    if (entry == value->end() || !entry->is_number_unsigned()) continue;
    const auto n = entry->get<std::uint64_t>();
    auto same = std::find_if(kept.begin(), kept.end(),
                             [n](const json::Json& k) { return k["entry"].get<std::uint64_t>() == n; });
    if (same == kept.end()) kept.push_back(std::move(*value));
    else if (job_missing(*same) && !job_missing(*value)) *same = std::move(*value);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const json::Json& a, const json::Json& b) {
    return a["entry"].get<std::uint64_t>() > b["entry"].get<std::uint64_t>();
  });
  return kept;
}

std::uint64_t receipts_count(const std::filesystem::path& home) {
  std::uint64_t n = 0;
  const Status read = record_file_each_line(home / kFileName, [&](std::string_view line) {
    if (!trim_white_space(line).empty()) ++n;
  });
  return read ? n : 0;
}

}  // namespace tovrin::app::central
