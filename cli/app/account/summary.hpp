// The account as this computer knows it, in labelled rows: which account, which
// server, where the key is, the recovery file, this computer's keys, the devices
// and how to leave; and the names of countries. Nothing here asks the server.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/app/central/views.hpp"

namespace tovrin::app::account {

/// One row of the summary: an upper-case heading and its text.
struct SummaryRow {
  std::string heading;
  std::string text;
  bool operator==(const SummaryRow&) const = default;
};

/// ACCOUNT, SERVER, KEY, RECOVERY, COMPUTER (when both of this computer's keys
/// load), DEVICES, LEAVING; a single ACCOUNT row when there is no config.json.
/// Makes the node key file when it is missing. Never fails. Blocking.
std::vector<SummaryRow> account_summary_lines(const std::filesystem::path& home);

/// Puts the devices in words into the first DEVICES row (`own_key_hex` marks
/// this computer's own); with no devices, how to add one to `account`. Pure.
void devices_row_fill(std::vector<SummaryRow>& rows, const std::vector<central::DeviceView>& devices,
                      const std::optional<std::string>& own_key_hex, std::string_view account);

/// The summary as one JSON object: each row under its heading lower-cased,
/// COMPUTER under "machine" and SERVER under "gateway"; the first row of a
/// heading wins. Pure.
json::Json account_facts_json(const std::vector<SummaryRow>& rows);

/// The name of a two-letter country code in text (any case), or the code as it
/// came when the table doesn't know it. Pure.
std::string country_name(std::string_view code);

/// A public key's first eight lower-case hexadecimal digits as two groups of four. Pure.
std::string key_fingerprint(const std::array<std::uint8_t, 32>& public_key);

}  // namespace tovrin::app::account
