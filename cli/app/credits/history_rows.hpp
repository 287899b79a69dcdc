// The credits screen's history: the account's ledger entries as rows, a paid
// hold and the entry that closed it shown as one row; and the amounts of the
// credits screen in whole credits and hundredths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/app/central/entries.hpp"

namespace tovrin::app::credits {

/// One row of the history: an entry, and the hold it closed when the closing
/// entry is paid and the hold is in the list.
struct HistoryRow {
  central::EntryView entry;
  std::optional<central::EntryView> hold;
  bool operator==(const HistoryRow&) const = default;
};

/// The rows in the history's order, and each row's ledger index.
struct HistoryRows {
  std::vector<HistoryRow> rows;
  std::vector<std::uint64_t> indexes;
  bool operator==(const HistoryRows&) const = default;
};

/// The history as rows: a "hold" whose reference a paid "settle" or "release"
/// closes is left out, and that closing entry carries it (the later of two
/// holds with one reference); every other entry is a row as it is. No history
/// gives no rows. Pure.
HistoryRows credits_history_rows(const std::optional<std::vector<central::EntryView>>& history);

/// An amount of the credits screen: "under 0.01" for 1 to 4,999 millionths,
/// else whole credits and hundredths rounded half up ("0.00", "0.01" from 5,000,
/// "12.35" for 12,345,678), in whole numbers. Pure.
std::string credits_amount_text(std::uint64_t micro_credits);

}  // namespace tovrin::app::credits
