#include "cli/app/credits/history_rows.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::credits {
namespace {

using central::EntryView;

EntryView ledger_entry(std::uint64_t index, std::string kind, std::optional<std::string> hold, bool paid = true) {
  EntryView e;
  e.index = index;
  e.kind = std::move(kind);
  e.hold = std::move(hold);
  e.paid = paid;
  return e;
}

TEST(CreditsHistoryRows, PaidClosingEntriesTakeTheirHolds) {
  const EntryView settle = ledger_entry(9, "settle", "h1");
  const EntryView unpaid_settle = ledger_entry(8, "settle", "h2", false);
  const EntryView release = ledger_entry(7, "release", "h3");
  const EntryView orphan_release = ledger_entry(6, "release", "gone");  // its hold is on an older page
  const EntryView hold3 = ledger_entry(5, "hold", "h3");
  const EntryView hold2 = ledger_entry(4, "hold", "h2");
  const EntryView gift = ledger_entry(3, "gift", "h1");  // other kinds stay, whatever they carry
  const EntryView hold1 = ledger_entry(2, "hold", "h1");
  const EntryView bare_hold = ledger_entry(1, "hold", std::nullopt);
  const EntryView capital_hold = ledger_entry(0, "Hold", "h1");  // kinds compare exactly
  const HistoryRows got = credits_history_rows(
      std::vector<EntryView>{settle, unpaid_settle, release, orphan_release, hold3, hold2, gift, hold1, bare_hold, capital_hold});
  EXPECT_EQ(got.rows, (std::vector<HistoryRow>{{settle, hold1},
                                               {unpaid_settle, std::nullopt},
                                               {release, hold3},
                                               {orphan_release, std::nullopt},
                                               {hold2, std::nullopt},
                                               {gift, std::nullopt},
                                               {bare_hold, std::nullopt},
                                               {capital_hold, std::nullopt}}));
  EXPECT_EQ(got.indexes, (std::vector<std::uint64_t>{9, 8, 7, 6, 4, 3, 1, 0}));
}

TEST(CreditsHistoryRows, TwoHoldsOfOneReference) {
  // Both are hidden; the closing entry carries the later one in the list.
  const EntryView settle = ledger_entry(3, "settle", "h");
  const EntryView first = ledger_entry(2, "hold", "h");
  EntryView second = ledger_entry(1, "hold", "h");
  second.change = -5;
  const HistoryRows got = credits_history_rows(std::vector<EntryView>{settle, first, second});
  EXPECT_EQ(got.rows, (std::vector<HistoryRow>{{settle, second}}));
  EXPECT_EQ(got.indexes, (std::vector<std::uint64_t>{3}));
}

TEST(CreditsHistoryRows, NoHistoryNoRows) {
  EXPECT_EQ(credits_history_rows(std::nullopt), HistoryRows{});
  EXPECT_EQ(credits_history_rows(std::vector<EntryView>{}), HistoryRows{});
}

TEST(CreditsAmountText, HundredthsHalfUpInWholeNumbers) {
  struct Case {
    std::uint64_t micro;
    const char* text;
  } cases[] = {
      {0, "0.00"},
      {1, "under 0.01"},
      {3'000, "under 0.01"},
      {4'999, "under 0.01"},
      {5'000, "0.01"},
      {10'000, "0.01"},
      {14'999, "0.01"},
      {15'000, "0.02"},
      {1'999'999, "2.00"},
      {12'345'678, "12.35"},
      {995'000, "1.00"},
      {1'000'000, "1.00"},
      // The largest amount: no overflow on the way to its hundredths.
      {18'446'744'073'709'551'615ULL, "18446744073709.55"},
      {18'446'744'073'708'995'000ULL, "18446744073709.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(credits_amount_text(c.micro), c.text) << c.micro;
}

}  // namespace
}  // namespace tovrin::app::credits
