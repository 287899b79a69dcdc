// The credits screen's history rows and amounts.
#include "cli/app/credits/history_rows.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

namespace tovrin::app::credits {
namespace {

bool closes_a_hold(const central::EntryView& e) {
  return (e.kind == "settle" || e.kind == "release") && e.paid && e.hold.has_value();
}

}  // namespace

HistoryRows credits_history_rows(const std::optional<std::vector<central::EntryView>>& history) {
  HistoryRows out;
  if (!history) return out;
  std::set<std::string> closed;
  std::map<std::string, const central::EntryView*> holds;
  for (const auto& e : *history) {
    if (closes_a_hold(e)) closed.insert(*e.hold);
    if (e.kind == "hold" && e.hold) holds[*e.hold] = &e;
  }
  for (const auto& e : *history) {
    if (e.kind == "hold" && e.hold && closed.contains(*e.hold)) continue;
    HistoryRow row{e, std::nullopt};
    if (closes_a_hold(e))
      if (const auto found = holds.find(*e.hold); found != holds.end()) row.hold = *found->second;
    out.indexes.push_back(e.index);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string credits_amount_text(std::uint64_t micro_credits) {
  if (micro_credits >= 1 && micro_credits <= 4'999) return "under 0.01";
  std::uint64_t whole = micro_credits / 1'000'000;
  std::uint64_t hundredths = (micro_credits % 1'000'000 + 5'000) / 10'000;
  if (hundredths == 100) ++whole, hundredths = 0;
  return fmt::format("{}.{:02}", whole, hundredths);
}

}  // namespace tovrin::app::credits
