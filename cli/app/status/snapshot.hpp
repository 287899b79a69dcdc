// One picture of how things stand, shared by the status summary and the public
// network's view: this computer and its hosting from local files, then the
// account, the public network's numbers and models and the latest entries from
// the central server, all asked together within one time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/central/entries.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/credits/words.hpp"
#include "cli/app/hosting/power.hpp"
#include "cli/app/hosting/state_line.hpp"

namespace tovrin::app::status {

/// The place questions go to when it is the public network.
inline constexpr std::string_view kPublicPlace = "Dozovo";
/// The whole time the central server is given for the snapshot's four views.
inline constexpr std::chrono::seconds kSnapshotLimit{3};

/// What this computer has served since its hosting started at `since` ("HH:MM").
struct Served {
  std::uint64_t jobs = 0;
  std::string since;
};

struct StatusSnapshot {
  std::uint64_t now = 0;  // seconds since 1970
  std::string machine;
  hosting::Species species = hosting::Species::oak;
  hosting::StateLine hosting;
  std::optional<Served> served;
  std::vector<account::SummaryRow> account_summary;
  std::string place{kPublicPlace};
  std::uint64_t budget = 5'000'000;
  std::optional<credits::Balances> credits;
  std::optional<std::vector<central::EntryView>> entries;
  std::optional<central::ForestView> forest;
  std::optional<std::string> model;
  std::optional<std::string> note;
};

/// The local part: the time, this computer's name and kind, its hosting line,
/// the account summary; the public network as the place and 5 credits as the
/// budget. Never fails. Blocking (reads files; may make the node key file).
StatusSnapshot status_base(const std::filesystem::path& home);

/// The base, then the central server's part within `limit` (3 s): whatever
/// couldn't be learnt is left out, with at most one note on why. Never fails.
Task<StatusSnapshot> status_snapshot(std::filesystem::path home,
                                     std::chrono::steady_clock::duration limit = kSnapshotLimit);

/// The status summary: this computer, its hosting, the credits, the public
/// network, where questions go and the note; a line feed after every line. Pure
/// but for the local time zone.
std::string status_summary_lines(const StatusSnapshot& snapshot);
/// The status summary as JSON (keys in byte order). Pure.
json::Json status_json(const StatusSnapshot& snapshot);

}  // namespace tovrin::app::status
