// The account summary's rows and the country table.
#include "cli/app/account/summary.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/hex_prefix.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/private_files.hpp"
#include "network/net/node_key.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::account {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 53> kCountries{{
    {"AE", "the UAE"},     {"AR", "Argentina"},   {"AT", "Austria"},         {"AU", "Australia"},
    {"BD", "Bangladesh"},  {"BE", "Belgium"},     {"BR", "Brazil"},          {"CA", "Canada"},
    {"CH", "Switzerland"}, {"CL", "Chile"},       {"CN", "China"},           {"CO", "Colombia"},
    {"CZ", "Czechia"},     {"DE", "Germany"},     {"DK", "Denmark"},         {"EG", "Egypt"},
    {"ES", "Spain"},       {"FI", "Finland"},     {"FR", "France"},          {"GB", "the UK"},
    {"GR", "Greece"},      {"HK", "Hong Kong"},   {"ID", "Indonesia"},       {"IE", "Ireland"},
    {"IL", "Israel"},      {"IN", "India"},       {"IT", "Italy"},           {"JP", "Japan"},
    {"KE", "Kenya"},       {"KR", "South Korea"}, {"LK", "Sri Lanka"},       {"MX", "Mexico"},
    {"MY", "Malaysia"},    {"NG", "Nigeria"},     {"NL", "the Netherlands"}, {"NO", "Norway"},
    {"NP", "Nepal"},       {"NZ", "New Zealand"}, {"PH", "the Philippines"}, {"PK", "Pakistan"},
    {"PL", "Poland"},      {"PT", "Portugal"},    {"RO", "Romania"},         {"SA", "Saudi Arabia"},
    {"SE", "Sweden"},      {"SG", "Singapore"},   {"TH", "Thailand"},        {"TR", "Türkiye"},
    {"TW", "Taiwan"},      {"UA", "Ukraine"},     {"US", "the US"},          {"VN", "Vietnam"},
    {"ZA", "South Africa"},
}};

constexpr std::string_view kNoAccount =
    "none on this computer yet: tovrin init opens one, and tovrin account recover <file> takes one back";

// Pieces of 8 characters (not bytes), so that a piece never ends inside one.
std::string grouped_by_eight(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::string piece = first_chars(text, 8);
    if (!out.empty()) out += ' ';
    out += piece;
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string key_text(KeyPlace place, bool device) {
  if (place != KeyPlace::File) return "not on this computer: tovrin account recover <file> takes it back";
  return device ? "this computer's own, in a file only you can read: the account's owner lets it spend"
                : "in a file only you can read";
}

std::string recovery_text(const Config& config) {
  if (config.device)
    return "not on a device: a lost device is replaced, not recovered, and the account's recovery file is written "
           "where its own key is";
  if (config.settings.recovery_made_ms)
    return fmt::format("a recovery file made {}: with it and its passphrase, another computer can take the account back",
                       format_month_day(*config.settings.recovery_made_ms));
  return "none yet: tovrin account recovery writes one. Without it, a lost key means lost credits";
}

std::optional<std::string> computer_text(const std::filesystem::path& home) {
  auto receipt = net::receipt_key_load(home);
  auto node = net::load_node_key(home);
  if (!receipt || !node) return std::nullopt;
  const std::string hex = hex_encode(std::span<const std::uint8_t>(receipt->public_key()));
  return fmt::format("signs its receipts as {} {}, reached as {}; these keys never leave it", hex.substr(0, 4),
                     hex.substr(4, 4), key_fingerprint(node->public_key));
}

}  // namespace

std::string country_name(std::string_view code) {
  const std::string upper = ascii_upper(code);
  for (const auto& [c, name] : kCountries)
    if (c == upper) return std::string(name);
  return std::string(code);
}

std::string key_fingerprint(const std::array<std::uint8_t, 32>& public_key) {
  const std::string hex = hex_lower_first_bytes(public_key, 4);
  return hex.substr(0, 4) + " " + hex.substr(4, 4);
}

std::vector<SummaryRow> account_summary_lines(const std::filesystem::path& home) {
  auto loaded = load_account_config(home);
  if (!loaded) return {{"ACCOUNT", std::string(kNoAccount)}};
  const Config& config = *loaded;
  std::vector<SummaryRow> rows;
  rows.push_back({"ACCOUNT", grouped_by_eight(outside_line(config.account))});
  std::string server = outside_line(config.gateway);
  if (config.country) server += " · " + outside_line(country_name(*config.country));
  rows.push_back({"SERVER", std::move(server)});
  rows.push_back({"KEY", key_text(account_key_place(home), config.device)});
  rows.push_back({"RECOVERY", recovery_text(config)});
  if (auto computer = computer_text(home)) rows.push_back({"COMPUTER", std::move(*computer)});
  rows.push_back({"DEVICES", config.device
                                 ? "this computer is one: it spends within the daily limit the account's owner set"
                                 : "tovrin account devices lists the computers that may spend for this account"});
  rows.push_back({"LEAVING", config.device
                                 ? "tovrin account revoke, on the computer that holds the account, takes this "
                                   "computer's key back"
                                 : "tovrin account delete: tovrin's server forgets your country, and this computer "
                                   "your key"});
  return rows;
}

void devices_row_fill(std::vector<SummaryRow>& rows, const std::vector<central::DeviceView>& devices,
                      const std::optional<std::string>& own_key_hex, std::string_view account) {
  for (auto& row : rows) {
    if (row.heading != "DEVICES") continue;
    if (devices.empty()) {
      row.text = fmt::format("none yet: on another computer, tovrin init --device-of {}, then tovrin account "
                             "authorize here",
                             outside_line(account));
      return;
    }
    row.text.clear();
    for (const auto& d : devices) {
      if (!row.text.empty()) row.text += "; ";
      row.text += device_line_words(d, own_key_hex);
    }
    return;
  }
}

json::Json account_facts_json(const std::vector<SummaryRow>& rows) {
  json::Json facts = json::Json::object();
  for (const SummaryRow& row : rows) {
    std::string key = row.heading == "COMPUTER" ? "machine" : row.heading == "SERVER" ? "gateway" : ascii_lower(row.heading);
    if (!facts.contains(key)) facts[key] = row.text;
  }
  return facts;
}

}  // namespace tovrin::app::account
