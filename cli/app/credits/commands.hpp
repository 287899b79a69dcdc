// The credits and ledger commands: the credits view, giving credits to the shared
// account, the CSV statement, the ledger's signed state, checking one entry's
// receipt, and the listing of kept receipts (`history --receipts`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/receipts.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/settings/account_config.hpp"

namespace tovrin::app::credits {

/// `tovrin credits` in its three forms; prints on standard output.
Task<Status> credits_command(std::filesystem::path home, Credits credits, bool json);
/// `tovrin ledger` and `tovrin ledger verify ENTRY` (`ledger balance` is whoami's body).
Task<Status> ledger_command(std::filesystem::path home, Ledger ledger, bool json);
/// `tovrin history --receipts`: the kept receipts in words, or exported as JSON.
Task<Status> receipts_list(std::filesystem::path home, bool json);

/// The log and witness keys pinned in config.json, in the client's form. Pure.
central::LogKeys pinned_log_keys(const Config& config);

/// "1 witness" or "{} witnesses". Pure.
std::string witnesses_text(std::uint64_t count);
/// Names for a sentence: "no witness", one name, or "a, b and c". Pure.
std::string names_text(const std::vector<std::string>& names);

/// The listing's lines: number, day, time and the parts joined by " · ". Pure.
std::vector<std::string> receipt_lines_text(const std::vector<json::Json>& lines);
/// Each kept line copied without its top-level "record" member. Pure.
std::vector<json::Json> receipt_lines_for_export(const std::vector<json::Json>& lines);
/// The export: `checked_against` (the keys, or null) and `receipts`. Pure.
json::OrderedJson receipts_export(const std::vector<json::Json>& lines, const std::optional<central::LogKeys>& keys);

}  // namespace tovrin::app::credits
