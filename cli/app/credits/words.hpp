// Ledger entries in words, the credits panel, the statement's CSV and the JSON
// report of credits: the texts the credits and ledger commands print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/app/central/entries.hpp"
#include "cli/app/central/views.hpp"

namespace tovrin::app::credits {

/// A piece of an entry's sentence and how a screen sets it apart.
enum class Tone { opening = 0, plain = 4, amount = 7 };
struct LinePiece {
  std::string text;
  Tone tone = Tone::plain;
  bool operator==(const LinePiece&) const = default;
};

/// The pieces of one entry's sentence, in order. Outside text (device labels,
/// kind words) loses its control characters. Pure.
std::vector<LinePiece> credits_ledger_line(const central::EntryView& entry);
/// The pieces' texts joined. Pure.
std::string ledger_line_text(const central::EntryView& entry);

/// The local date of a time in milliseconds: "2026-09-05". Empty when the local
/// time can't be worked out. Pure (reads the zone or the fixed offset).
std::string local_date_text(std::uint64_t ms);

/// The five balances the credits view shows.
struct Balances {
  std::uint64_t spendable = 0, promo = 0, earned = 0, held = 0, pending = 0;
};
/// An account's five balances. Pure.
Balances balances_of(const central::AccountView& account);

/// "You can spend …", and the pending and reserved sentences when not 0. Pure.
std::string credits_lines(const Balances& b);
/// The credits panel: the balances (or the sentence that they couldn't be read)
/// and the latest entries (or that none exist, or that they couldn't be read). Pure.
std::string credits_panel_lines(const std::optional<Balances>& credits,
                                const std::optional<std::vector<central::EntryView>>& entries);
/// The five amounts in keys ending `_micro_seeds`, or the single key `error` when the
/// credits couldn't be read. Pure.
json::Json credits_json(const std::optional<Balances>& credits);
/// The credits report: `credits_json` and `entries` (or null). Pure.
json::Json credits_report(const std::optional<Balances>& credits,
                          const std::optional<std::vector<central::EntryView>>& entries);

/// What a refused gift ends with: the server's words saying the account has
/// too few earned credits ("insufficient") as that, any others as they came. Pure.
std::string gift_refusal_error(std::string_view server_words);

/// Whether a statement's period is a year (four ASCII digits) or a month of one
/// ("2026-09", 01 to 12). Pure.
bool statement_period_valid(std::string_view period);
/// The statement's CSV: the header line, then one line per entry in the order given. Pure.
std::string statement_csv(const std::vector<central::EntryView>& entries);

}  // namespace tovrin::app::credits
