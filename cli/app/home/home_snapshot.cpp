// The home record, made from the status snapshot.
#include "cli/app/home/home_snapshot.hpp"

#include "base/text.hpp"

namespace tovrin::app::home {

HomeSnapshot home_snapshot_from_status(const status::StatusSnapshot& s) {
  HomeSnapshot h;
  if (s.credits) {
    h.spendable = s.credits->spendable;
    h.pending = s.credits->pending;
    h.balances = s.credits;
  } else {
    h.credits_problem = s.note;
  }
  h.title = outside_line(s.machine);
  h.about = outside_line(s.hosting.text);
  if (s.served) h.tonight = Tonight{s.served->jobs, outside_line(s.served->since)};
  h.mood = static_cast<std::uint8_t>(s.hosting.kind);
  h.place = s.place;
  h.history = s.entries;
  h.forest = s.forest;
  if (s.model) h.model = outside_line(*s.model);
  h.cost_cap = s.budget;
  h.now_s = static_cast<std::int64_t>(s.now);
  h.set_up = s.account_open;
  h.species = static_cast<std::uint8_t>(s.species);
  for (const auto& row : s.account_summary) h.account_rows.emplace_back(row.heading, outside_line(row.text));
  return h;
}

Task<HomeSnapshot> home_snapshot_fetch(std::filesystem::path home) {
  status::StatusSnapshot s = co_await status::status_snapshot(std::move(home));
  co_return home_snapshot_from_status(s);
}

}  // namespace tovrin::app::home
