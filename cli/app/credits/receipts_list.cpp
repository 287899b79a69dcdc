// `tovrin history --receipts`: the receipts kept on this computer, one line each,
// or exported as JSON with the keys they were checked against.
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/credits_words.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/code/run_printer_words.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::credits {
namespace {

// A whole number that is not negative, however the JSON value holds it.
bool whole(const json::Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t count_at(const json::Json& line, const char* key) {
  auto at = line.find(key);
  return at != line.end() && whole(*at) ? at->get<std::uint64_t>() : 0;
}

const json::Json* string_at(const json::Json& job, const char* key) {
  auto at = job.find(key);
  return at != job.end() && at->is_string() ? &*at : nullptr;
}

std::string receipt_parts(const json::Json& line) {
  static const json::Json kEmpty = json::Json::object();
  auto job_at = line.find("job");
  const json::Json& job = job_at != line.end() && job_at->is_object() ? *job_at : kEmpty;
  std::vector<std::string> parts;
  parts.push_back("entry " + digits_with_commas(count_at(line, "entry")));
  const std::uint64_t charged = count_at(line, "charged");
  parts.push_back(charged > 0 ? credits_words(charged) : "free");
  const json::Json* model = string_at(job, "model");
  parts.push_back(model ? outside_line(short_model_name(model->get<std::string>())) : "a job on the public network");
  if (const json::Json* species = string_at(job, "species"))
    parts.emplace_back(computer_kind_words(species->get<std::string>()));
  auto read = job.find("read"), written = job.find("written");
  if (read != job.end() && written != job.end() && whole(*read) && whole(*written))
    parts.push_back(fmt::format("{} read, {} written", digits_with_commas(read->get<std::uint64_t>()),
                                digits_with_commas(written->get<std::uint64_t>())));
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
  return joined;
}

}  // namespace

std::vector<std::string> receipt_lines_text(const std::vector<json::Json>& lines) {
  std::vector<std::string> text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t at = count_at(lines[i], "at_ms");
    text.push_back(fmt::format("{:>3}  {} {}  {}", i + 1, format_month_day(at), format_clock_time(at),
                               receipt_parts(lines[i])));
  }
  return text;
}

std::vector<json::Json> receipt_lines_for_export(const std::vector<json::Json>& lines) {
  std::vector<json::Json> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    json::Json copy = line;
    // "record" names the kind of line in the kept file; the export is all receipts.
    if (copy.is_object()) copy.erase("record");
    out.push_back(std::move(copy));
  }
  return out;
}

json::OrderedJson receipts_export(const std::vector<json::Json>& lines, const std::optional<central::LogKeys>& keys) {
  json::OrderedJson o = json::OrderedJson::object();
  if (keys) {
    json::OrderedJson k = json::OrderedJson::object();
    k["log_key"] = keys->log_key;
    k["origin"] = keys->origin;
    json::OrderedJson rangers = json::OrderedJson::array();
    for (const auto& [name, key] : keys->rangers) rangers.push_back(json::OrderedJson::array({name, key}));
    k["rangers"] = std::move(rangers);
    k["threshold"] = keys->threshold;
    o["checked_against"] = std::move(k);
  } else {
    o["checked_against"] = nullptr;
  }
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& line : receipt_lines_for_export(lines))
    list.push_back(json::OrderedJson::parse(json::dump_compact(line)));
  o["receipts"] = std::move(list);
  return o;
}

Task<Status> receipts_list(std::filesystem::path home, bool json) {
  std::string text = co_await run_blocking([&]() -> std::string {
    history_seal_key(home);
    std::vector<json::Json> lines = central::receipts_read(home);
    if (json) {
      std::optional<central::LogKeys> keys;
      if (auto config = load_account_config(home)) keys = pinned_log_keys(*config);
      return json::dump_compact(receipts_export(lines, keys)) + "\n";
    }
    if (lines.empty())
      return "(-_-)  no receipts kept yet: each answer's receipt from the public network is kept here once the "
             "witnesses have signed it and it's checked\n";
    std::string all;
    for (const auto& line : receipt_lines_text(lines)) all += line + "\n";
    return all + "\nEach checked here against the log and witness keys pinned at init, and kept sealed with your "
                 "history's key.\ntovrin history --receipts --json exports them with their proofs; tovrin ledger "
                 "verify N checks one again.\n";
  });
  write_stdout(text);
  co_return Status{};
}

}  // namespace tovrin::app::credits
