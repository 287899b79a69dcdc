// The home application's snapshot from the status picture.
#include "cli/app/home/home_data.hpp"

#include "base/text.hpp"

namespace tovrin::app::home {

HomeSnapshot home_snapshot_from_status(const status::StatusSnapshot& s, bool set_up) {
  HomeSnapshot h;
  h.set_up = set_up;
  h.now_s = static_cast<std::int64_t>(s.now);
  h.title = outside_line(s.machine);
  h.about = outside_line(s.hosting.text);
  if (s.served) h.tonight = Tonight{s.served->jobs, outside_line(s.served->since)};
  h.species = static_cast<std::uint8_t>(s.species);
  // The hosting line's state, in the mascot's order: working, done, paused (resting),
  // asleep (dormant), stopped.
  h.mood = static_cast<std::uint8_t>(s.hosting.kind);
  h.place = s.place;
  h.cost_cap = s.budget;
  if (s.model) h.model = outside_line(*s.model);
  h.history = s.entries;
  h.forest = s.forest;
  h.balances = s.credits;
  if (s.credits) {
    h.spendable = s.credits->spendable;
    h.pending = s.credits->pending;
  }
  // The local picture carries neither; the server's part always brings one.
  h.central_asked = s.credits.has_value() || s.note.has_value();
  for (const auto& row : s.account_summary) h.account_rows.emplace_back(row.heading, outside_line(row.text));
  return h;
}

}  // namespace tovrin::app::home
