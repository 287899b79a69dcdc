// The home application's snapshot from the status picture.
#include "cli/app/home/home_data.hpp"

namespace tovrin::app::home {

HomeSnapshot home_snapshot_from_status(const status::StatusSnapshot& s, bool set_up) {
  HomeSnapshot h;
  h.set_up = set_up;
  h.now_s = static_cast<std::int64_t>(s.now);
  h.title = s.machine;
  h.about = s.hosting.text;
  if (s.served) h.tonight = Tonight{s.served->jobs, s.served->since};
  h.species = static_cast<std::uint8_t>(s.species);
  h.place = s.place;
  h.cost_cap = s.budget;
  h.model = s.model;
  h.history = s.entries;
  h.forest = s.forest;
  h.balances = s.credits;
  if (s.credits) {
    h.spendable = s.credits->spendable;
    h.pending = s.credits->pending;
  }
  h.credits_problem = s.note;
  for (const auto& row : s.account_summary) h.account_rows.emplace_back(row.heading, row.text);
  return h;
}

}  // namespace tovrin::app::home
