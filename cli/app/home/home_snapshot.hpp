// What the home application shows, as one record its data task sends whenever
// something in it changes: this computer, its hosting tonight, the credits and
// their history, the public network's numbers, where the next question goes and
// what it may cost, and the account's rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "cli/app/central/entries.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/status/snapshot.hpp"
#include "cli/app/credits/words.hpp"

namespace tovrin::app::home {

/// Jobs this computer served tonight and the local "HH:MM" since when.
struct Tonight {
  std::uint64_t jobs = 0;
  std::string since;
  bool operator==(const Tonight&) const = default;
};

struct HomeSnapshot {
  std::optional<std::uint64_t> spendable;  // millionths of a credit
  std::uint64_t pending = 0;
  std::string title;
  std::string about;
  std::optional<Tonight> tonight;
  std::uint8_t mood = 3;  // working, done, paused, asleep, stopped
  std::string place{"Dozovo"};
  std::optional<std::vector<central::EntryView>> history;
  std::optional<central::ForestView> forest;
  std::optional<std::string> model;
  std::optional<std::string> cost_note;
  std::uint64_t cost_cap = 5'000'000;
  std::int64_t now_s = 0;
  bool set_up = false;
  std::uint8_t species = 2;  // a Mac, an NVIDIA computer, another computer
  std::vector<std::pair<std::string, std::string>> account_rows;
  std::optional<credits::Balances> balances;       // the account's numbers, when read
  std::optional<std::string> credits_problem;      // why they couldn't be read
};

/// The home record of a status snapshot. Outside text (the computer's name,
/// the model) loses its control characters. Pure.
HomeSnapshot home_snapshot_from_status(const status::StatusSnapshot& snapshot);

/// The status snapshot of `home` (the central server asked within its limit),
/// as the home record. Never fails.
Task<HomeSnapshot> home_snapshot_fetch(std::filesystem::path home);

}  // namespace tovrin::app::home
